#pragma once

// The program: signs the user in when no token is stored, then runs the main window. Returns the
// process exit code.
int qMain(int argc, char** argv);
