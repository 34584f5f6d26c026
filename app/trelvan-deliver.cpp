#include "app/qxDeliverProgram.h"

int main(int argc, char** argv) { return qx::RunDeliver(argc, argv); }
