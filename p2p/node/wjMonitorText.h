// The monitor's texts and records, pure: the commands and parameters of the
// texts exchanged with the server and with peers, the relay list, the session
// texts, the data object names, the connection information markup and its
// report, and the login record. Nothing here logs or keeps state.
#pragma once

#include <cstdint>

#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjString.h"

enum : uint32_t {
  WJ_MON_NAME_SIZE = 128,    // object names and their user parts, with the NUL
  WJ_MON_INFO_SIZE = 256,    // a connection information text, with the NUL
  WJ_MON_REPORT_SIZE = 1024, // a call text to the server, with the NUL
  WJ_MON_RELAY_MAX = 8,
  WJ_MON_CALL_INFO = 16,     // call method of the connection information report
};

// The command of a text: what stands before the first '?' (the whole text
// without one). 0 for a null text or a command of 128 characters or more.
uint32_t wjMonitorCommand(const char* text, char* command, uint32_t size);
// What follows the first '?', "" without one.
const char* wjMonitorParams(const char* text);

// Items split at '&'; in each, the first sep splits name and value (an item
// without sep, or starting with it, is all name). The first item named `name`
// gives *value. An empty item ends the items.
uint32_t ParseParam(const char* text, const char* name, char sep, WJ_STRING* value);

// Entries split at ';', each "type=..&load=..&addr=.." in any order; entries of
// 128 characters or more, or without all three, are skipped. Returns the count
// taken, at most max.
uint32_t wjMonitorParseRelay(const char* text, tagWJ_RELAY_INFO_S* out, uint32_t max);

// Session texts.
enum : uint32_t {
  WJ_SESS_OPEN_CALL,    // "SessOpen?Sess=%u"
  WJ_SESS_OPEN_REPLY,   // "SessOpen?Data=%s"
  WJ_SESS_CLOSE_CALL,   // "SessClose?Sess=%u"
  WJ_SESS_CLOSE_REPLY,  // "SessClose?"
  WJ_SESS_ACTIVE,       // "Active?"
};
// Length written (without the NUL), 0 when it does not fit.
uint32_t wjMonitorSessText(uint32_t kind, uint32_t session, const char* data, char* buf, uint32_t size);
// The decimal "Sess" parameter of a text's parameters; 0 when missing or not a
// number that fits 32 bits.
uint32_t wjMonitorSessNumber(const char* params);
// A data object name exactly "DAT:<client session>/<camera session>" in plain
// decimal; 0 for anything else.
uint32_t wjMonitorDataName(const char* name, uint32_t* client, uint32_t* camera);
uint32_t wjMonitorMakeDataName(uint32_t client, uint32_t camera, char* buf, uint32_t size);

// The connection information text of a GetInfo record (128 bytes) for the
// object `name`; the name is escaped, so that it cannot add elements. 0 when
// the record has the wrong size or the text needs more than 255 characters.
uint32_t wjMonitorInfoText(const char* name, const void* record, uint32_t size, WJ_STRING* out);

// Reads a connection information text: ".Through", and the remote view's
// ".AddrRmt"/".PrivateRmt" or the local view's ".AddrLcl"/".TunnelLcl". In the
// remote view *pbTunnel is 1 unless ".TunnelRmt" or ".TunnelLcl" reads
// "0:0:0:0:0:0". Missing elements leave their outputs as they were. 1 parsed,
// 0 when the parser cannot be made.
uint32_t ParsePeerInfo(const char* text, uint32_t bRemote, uint32_t* puThrough, WJ_STRING* pAddr, WJ_STRING* pAddr2,
                       uint32_t* pbTunnel);

// "%u:%s" of a call to the server; 0 when it is empty or over 1023 characters.
uint32_t wjMonitorReportText(uint32_t method, const char* text, WJ_STRING* out);

// The login request record: user and password of at most 127 characters, and
// "(Cmmt){%s}(Ver){%s}" with the escaped comment and the kit version. 0 when a
// field does not fit.
uint32_t wjMonitorLoginRecord(const char* user, const char* pass, const char* comment, WJ_PEER_LOGIN_S* out);

// The kit's version text.
extern const char* const kWJMonitorVersion;
