/* The record header must compile as plain C with its layout checks; C callers include it too. */
#include "Funclib/FuncDefine.h"

unsigned int orv_c_config_reply_code(long code, long flag);
unsigned int orv_c_config_reply_code(long code, long flag) {
  return KDX_ConfigReplyMsgCode(code, flag);
}
