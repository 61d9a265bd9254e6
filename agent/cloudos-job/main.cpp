// cloudos-job: runs one job definition with the module's job creator.
//
//   cloudos-job --config AGENT.json [--module M] [--servant S] [--json] DEFINITION.json
//
// It loads the module, feeds the definition's source and options through
// the module's parsers, creates the job and starts it, shows per-VM
// progress, turns the first Ctrl-C into a cancel and a second one into an
// abort, prints the result and the alerts. Exit status: 0 succeeded,
// 1 failed, 2 bad usage/definition/module, 3 canceled, 4 not run
// (precondition or inactive), 5 no usable agent configuration, 130
// aborted. See docs/job-definition.md.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/program_options.hpp>

#include "agent/cloudos-job/definition_check.h"
#include "agent/cloudos-job/progress_printer.h"
#include "framework/agent/agent_config.h"
#include "framework/agent/path_conf.h"
#include "framework/agent/program_info.h"
#include "framework/job/job.h"
#include "framework/job/job_creator.h"
#include "framework/job/job_definition.h"
#include "framework/job/object_creator.h"
#include "framework/job/parse_job_source.h"
#include "framework/job/yajl_handler.h"
#include "framework/servant/servant.h"

namespace po = boost::program_options;

namespace {

const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;
const int EXIT_CANCELED = 3;
const int EXIT_NOT_RUN = 4;
const int EXIT_ABORTED = 130;

const char* const DEFAULT_MODULE = "/opt/lumetra/quorvel3/$COMPONENT/lib64/libcloudos.so";

typedef void (*Gobble)(void*);
typedef Job_Creator* (*Job_Creator_Factory)(Gobble*);
typedef Object_Creator_T<YAJL_Handler>* (*Parser_Creator_Factory)(Gobble*);

const char* const EXIT_CODES =
    "  3  the job was canceled (Ctrl-C or SIGTERM once)\n"
    "  4  the job did not run (its precondition failed, or it was inactive)\n";

// A refused definition or module: one line, exit 2.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "cloudos-job: %s\n", text.c_str());
  return EXIT_USAGE;
}

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// An object made by one of the module's factories, destroyed by its
// destroyer.
template <class T>
struct Made {
  T* object = nullptr;
  Gobble destroy = nullptr;
  ~Made() {
    if (object != nullptr && destroy != nullptr) destroy(object);
  }
};

// Feeds one document of the definition through the named parser creator.
bool parse_document(void* module, const char* factory_name, const json::Value& document,
                    Job_Source_Ptr& out, std::string& error) {
  auto factory = reinterpret_cast<Parser_Creator_Factory>(::dlsym(module, factory_name));
  if (factory == nullptr) {
    error = std::string("the module has no ") + factory_name;
    return false;
  }
  Made<Object_Creator_T<YAJL_Handler>> creator;
  creator.object = factory(&creator.destroy);
  if (creator.object == nullptr) {
    error = std::string(factory_name) + " made no parser creator";
    return false;
  }
  return parse_job_source(*creator.object, document, out, error);
}

// Waits for SIGINT/SIGTERM (blocked in every thread): the first cancels
// the job, the second aborts it and ends the process, unless VMs are being
// rolled back (an abort would cut their rollback off): then only a third
// aborts.
void watch_signals(Job* job, Progress_Printer* printer, const sigset_t* signals,
                   const std::atomic<bool>* done) {
  int seen = 0;
  bool warned = false;
  // Short ticks: the process ends within one of the job's end.
  struct timespec tick = {0, 20 * 1000 * 1000};
  while (!done->load()) {
    int sig = ::sigtimedwait(signals, nullptr, &tick);
    if (sig <= 0) continue;
    if (++seen == 1) {
      printer->note("cloudos-job: canceling the job (press Ctrl-C again to abort)");
      job->stop();
      continue;
    }
    int rolling = printer->rolling_back();
    if (rolling > 0 && !warned) {
      warned = true;
      printer->note("cloudos-job: " + std::to_string(rolling) +
                    " VM(s) are rolling their disks back: waiting for them (press Ctrl-C again to abort anyway, "
                    "leaving their disks half rolled back)");
      continue;
    }
    if (rolling > 0) {
      printer->note("cloudos-job: aborting the job while " + std::to_string(rolling) +
                    " VM(s) roll their disks back: those disks are left half rolled back; their rollback snapshots "
                    "stay, and the next restore of each VM rolls back to them first");
    } else {
      printer->note("cloudos-job: aborting the job");
    }
    job->abort(Job::Args());
    std::fflush(nullptr);
    ::_exit(EXIT_ABORTED);
  }
}

// The module when none is named: $CLOUDOS_MODULE, else libcloudos.so next
// to this program (a build tree puts both in bin/), else the installed one.
std::string default_module_path() {
  const char* env = std::getenv("CLOUDOS_MODULE");
  if (env != nullptr && *env != '\0') return env;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string self(buf, static_cast<size_t>(n));
    std::string beside = self.substr(0, self.rfind('/') + 1) + "libcloudos.so";
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  }
  return Path_Conf::map(DEFAULT_MODULE);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, module_path, servant_path, definition_path;
  po::options_description desc(
      "usage: cloudos-job --config AGENT.json [options] DEFINITION.json");
  desc.add_options()("help,h", "this help")
      ("version", "print the version and exit")
      ("config", po::value(&config_path), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("module", po::value(&module_path),
       "the module to load (default: $CLOUDOS_MODULE, else libcloudos.so next to cloudos-job, else the installed one)")
      ("servant", po::value(&servant_path), "the servant program (default: cloudos-servant next to cloudos-job)")
      ("json", "progress and result as JSON lines")
      ("check", "check the definition as a run would read it (members it does not define are refused), "
                "then exit without running it")
      ("definition", po::value(&definition_path), "the job definition file");
  po::positional_options_description positional;
  positional.add("definition", 1);
  po::variables_map vm;
  auto help = [&desc](std::ostream& out) {
    out << desc << "\n"
        << program_info::exit_codes(EXIT_CODES) << "  130  the job was aborted (Ctrl-C twice)\n"
        << "See docs/job-definition.md." << std::endl;
  };
  try {
    po::store(po::command_line_parser(argc, argv).options(desc).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudos-job: " << e.what() << "\n";
    help(std::cerr);
    return EXIT_USAGE;
  }
  if (vm.count("help")) {
    help(std::cout);
    return 0;
  }
  if (vm.count("version")) {
    std::cout << program_info::version_line("cloudos-job") << std::endl;
    return 0;
  }
  if (definition_path.empty()) {
    std::cerr << "cloudos-job: no job definition file given\n";
    help(std::cerr);
    return EXIT_USAGE;
  }

  // Its one error line is logged by the loader.
  if (!Agent_Config::init(config_path)) return program_info::EXIT_CONFIG;
  if (!config_path.empty()) {
    std::string config = absolute(config_path);
    ::setenv("CLOUDOS_AGENT_CONFIG", config.c_str(), 1);
    Servant::default_config(config);
  }

  auto definition = std::make_shared<Job_Definition>();
  std::string error;
  if (!definition->load_file(definition_path, error)) {
    return usage_error(definition_path + ": " + error);
  }

  if (module_path.empty()) module_path = default_module_path();
  module_path = absolute(module_path);
  void* module = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return usage_error(std::string("cannot load the module: ") + ::dlerror());
  ::setenv("CLOUDOS_MODULE", module_path.c_str(), 1);
  Servant::default_module(module_path);
  if (!servant_path.empty()) Servant::default_program(absolute(servant_path));

  const char* source_factory = nullptr;
  const char* options_factory = nullptr;
  if (definition->type() == JOB_TYPE_BACKUP) {
    source_factory = "_make_CloudOS_Backup_Source_Parser_Creator";
    options_factory = "_make_CloudOS_Backup_Options_Parser_Creator";
  } else if (definition->type() == JOB_TYPE_RESTORE) {
    source_factory = "_make_CloudOS_Restore_Source_Parser_Creator";
    options_factory = "_make_CloudOS_Restore_Options_Parser_Creator";
  } else {
    return usage_error(definition_path + ": the module runs no " +
                       job_type_name(definition->type()) + " job");
  }
  Job_Source_Ptr source, options;
  if (!parse_document(module, source_factory, definition->source_document(), source, error)) {
    return usage_error(definition_path + ": source: " + error);
  }
  if (!parse_document(module, options_factory, definition->options_document(), options, error)) {
    return usage_error(definition_path + ": options: " + error);
  }
  definition->source(source);
  definition->options(options);
  // A member the module does not read: --check refuses it, a run says so.
  std::string unknown = unknown_document_member(*definition);
  if (!unknown.empty()) {
    if (vm.count("check")) return usage_error(definition_path + ": " + unknown);
    std::fprintf(stderr, "cloudos-job: %s: %s (ignored; --check refuses it)\n", definition_path.c_str(),
                 unknown.c_str());
  }

  auto make_creator =
      reinterpret_cast<Job_Creator_Factory>(::dlsym(module, "_make_CloudOS_Job_Creator"));
  if (make_creator == nullptr) return usage_error("the module has no _make_CloudOS_Job_Creator");
  Made<Job_Creator> creator;
  creator.object = make_creator(&creator.destroy);
  if (creator.object == nullptr) return usage_error("the module made no job creator");
  Job_Ptr job = creator.object->create(definition);
  if (!job) return usage_error(definition_path + ": the module made no job for this definition");
  if (vm.count("check")) {
    std::printf("cloudos-job: %s: the definition is valid\n", definition_path.c_str());
    return 0;
  }

  Progress_Printer::Mode mode = vm.count("json")        ? Progress_Printer::JSON_LINES
                                : ::isatty(1) != 0 ? Progress_Printer::TERMINAL
                                                        : Progress_Printer::PLAIN;
  Progress_Printer printer(stdout, mode);
  job->listener(&printer);

  // Signals are taken by one watcher thread; servants get their own mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> done(false);
  std::thread watcher(watch_signals, job.get(), &printer, &signals, &done);

  int rc = job->start();
  if (rc == 0) {
    job->wait_complete();
    job->join();
  }
  done = true;
  watcher.join();
  if (rc != 0) {
    std::fprintf(stderr, "cloudos-job: the job did not start\n");
    return EXIT_FAILED;
  }
  printer.finish(*job);
  switch (job->outcome()) {
    case JOB_OUTCOME_SUCCEEDED: return 0;
    case JOB_OUTCOME_FAILED: return EXIT_FAILED;
    case JOB_OUTCOME_CANCELED: return EXIT_CANCELED;
    default: return EXIT_NOT_RUN;
  }
}
