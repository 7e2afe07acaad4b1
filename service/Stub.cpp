// Returns zero on every call, taking no input and touching no state.
int velmora_stub_symbol() { return 0; }
