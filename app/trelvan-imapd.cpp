#include "app/qxImapDaemon.h"

int main(int argc, char** argv) { return qx::RunImapDaemon(argc, argv); }
