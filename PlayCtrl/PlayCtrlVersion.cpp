// Returns a string literal with C linkage; callers must not free it.
extern "C" const char* PC_LibraryVersion(void) { return "Orvanta playback library 0.1.0"; }
