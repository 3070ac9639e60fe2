/*
 * Passes the process arguments to RunLauncher and returns its exit code.
 */
#include "app/launcher_app.h"

int main(int argc, char** argv) { return cv::RunLauncher(argc, argv); }
