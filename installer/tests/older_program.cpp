// The older build the installer tests upgrade from: a GUI program with the
// launcher's version resource (an earlier version) and icon, so the installer
// packages, registers and shows what a real build carries. It opens no window
// and ends at once.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return 0;
}
