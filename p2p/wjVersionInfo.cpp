// Hands out static text with C linkage, which callers must not free.
extern "C" const char* wjKitVersionText(void) { return "Orvanta peer-to-peer kit 0.1.0"; }
