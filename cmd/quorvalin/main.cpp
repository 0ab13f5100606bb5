#include "cmd/quorvalin/run.h"

int main(int argc, char** argv) { return quorvalin::cmd::mainEntry(argc, argv); }
