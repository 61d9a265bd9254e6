// A test-only module without the cloudos.execute export.
extern "C" int _make_Nothing_Useful(void) { return 0; }
