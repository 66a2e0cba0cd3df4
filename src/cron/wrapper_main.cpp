/*
 * Entry point of corvane-cron, whose exit status is WrapperMain's result.
 */
#include "cron/wrapper.h"

int main(int argc, char** argv) { return corvane::cron::WrapperMain(argc, argv); }
