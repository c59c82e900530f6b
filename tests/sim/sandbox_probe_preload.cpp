// Preloaded into the sandbox probe: its presence is the answer.
extern "C" const char* inkflash_probe_preloaded() {
    return "yes";
}
