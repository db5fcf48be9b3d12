#include "base/process/ElevatedLaunch.h"

// "elevated-launch": started with administrator rights by the elevation back end.
int main(int argc, char** argv) { return Corvanta::Process::RunElevatedLaunch(argc, argv); }
