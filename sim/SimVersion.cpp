// Returns a static string through C linkage; callers must not free it.
extern "C" const char* orvSimVersionText(void) { return "Orvanta simulated world 0.1.0"; }
