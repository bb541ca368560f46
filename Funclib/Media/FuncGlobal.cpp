// Defined here, in the lowest of the SDK's layers that reads them, so that every library which
// reads them links without the FC_ layer; the FC_ layer sets them.
#include "Funclib/FuncGlobal.h"

MsgRspCallBack_t g_fMsgRspCallBack = nullptr;
MediaRecvCallBack_t g_fMediaRecvCallBack = nullptr;
CCSInf* g_pCSInf = nullptr;
CVMSInf* g_pVmsInf = nullptr;
CMCInf* g_pMCInf = nullptr;
