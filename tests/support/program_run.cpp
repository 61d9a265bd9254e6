/*
 * Runs one program to its end through Child_Process with the given arguments, environment and
 * stdin, collecting stdout and stderr line by line. Variables to remove are dropped by running the
 * program under /usr/bin/env -u.
 */
#include "support/program_run.h"

#include <sys/wait.h>

#include "framework/servant/child_process.h"

int Program_Result::exit_code() const {
  // Gives -1 both when the program never started (status -1) and when it did not exit normally.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Program_Result run_program(const Program_Run& run) {
  Child_Process::Options options;
  options.program = run.program;
  options.args = run.args;
  // For unset {"A"}, program p and args {x}, the command becomes /usr/bin/env -u A p x.
  if (!run.unset.empty()) {
    // env(1) removes the variables and then executes the program itself.
    options.program = "/usr/bin/env";
    options.args.clear();
    for (const std::string& name : run.unset) {
      options.args.push_back("-u");
      options.args.push_back(name);
    }
    options.args.push_back(run.program);
    options.args.insert(options.args.end(), run.args.begin(), run.args.end());
  }
  options.env = run.env;
  Program_Result result;
  Child_Process child;
  // A failed spawn returns status -1 with empty out and err.
  if (!child.spawn(options)) return result;
  // Every line gets a newline back, so output whose last line had none gains one.
  child.communicate(
      run.input, [&result](const std::string& line) { result.out += line + "\n"; },
      [&result](const std::string& line) { result.err += line + "\n"; });
  result.status = child.status();
  return result;
}
