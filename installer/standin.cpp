// A stand-in for Talvero.exe while the complete Windows program is not built
// here: a GUI program with the launcher's version resource and icon, so the
// installer packages, registers and shows what the real program carries. It
// opens no window and ends at once.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return 0;
}
