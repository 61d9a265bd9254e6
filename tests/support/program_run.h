// Runs a built program to its end through Child_Process: no shell, every
// argument passed as it is, environment overrides on top of the test's
// own, stdin from a string; the wait status and everything printed come
// back.
#ifndef TESTS_SUPPORT_PROGRAM_RUN_H
#define TESTS_SUPPORT_PROGRAM_RUN_H

#include <map>
#include <string>
#include <vector>

struct Program_Run {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set over the test's environment
  std::vector<std::string> unset;          // removed from it
  std::string input;                       // stdin, then closed
};

struct Program_Result {
  int status = -1;  // wait status; -1 when the program could not be started
  std::string out;
  std::string err;

  // The exit code of a normal exit, else -1.
  int exit_code() const;
};

Program_Result run_program(const Program_Run& run);

#endif
