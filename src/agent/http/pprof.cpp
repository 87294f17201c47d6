// SPDX-License-Identifier: Apache-2.0
// Profiling endpoints under /debug/pprof/. The CPU profile is gperftools' (its binary format, read
// with `pprof` or `google-pprof`); the library is loaded on the first profile request, so an agent
// that is never profiled does not carry it. The other views are plain text read from the process
// itself; views this build cannot produce answer 501 and say so.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/http/routes.h"
#include "common/file.h"

namespace agent::http {
namespace {

// Upper limit for the `seconds` parameter, so seconds=90 runs for 60. The index page states the
// same limit as literal text, so the two have to change together.
constexpr int64_t kMaxProfileSeconds = 60;

// Either both pointers are set and `error` is empty, or `error` says why not. Callers test `error`
// alone before calling through the pointers.
struct Profiler {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  std::string error;
};

// The first call loads the library and its outcome, failure included, is kept for the life of the
// process: a library installed later is seen only after a restart. Concurrent first callers wait
// for the static to be initialised. The handle stays open because the two pointers lead into the
// library.
const Profiler& LoadProfiler() {
  static const Profiler* loaded = [] {
    auto* p = new Profiler;
    void* lib = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      p->error = dlerror();
      return p;
    }
    p->start = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "ProfilerStart"));
    p->stop = reinterpret_cast<void (*)()>(dlsym(lib, "ProfilerStop"));
    if (p->start == nullptr || p->stop == nullptr)
      p->error = "libprofiler.so.0 lacks ProfilerStart";
    return p;
  }();
  return *loaded;
}

// The CPU profiler is one per process, so a single flag covers every thread that runs the handler.
std::atomic<bool> profiling{false};

// Records into a temporary file and answers with its bytes. The handler sleeps through the whole
// run, so it holds its worker for up to 60 seconds. Without `seconds` it runs for 30; 0, a
// negative number or text gets 400.
void CpuProfile(const Request& req, Response& res) {
  int64_t seconds = 30;
  if (req.HasParam("seconds") &&
      (!absl::SimpleAtoi(req.Param("seconds"), &seconds) || seconds < 1)) {
    res.Text(400, "bad seconds");
    return;
  }
  seconds = std::min(seconds, kMaxProfileSeconds);
  // exchange() tests and sets in one step: of two requests arriving together, one reads false and
  // goes on, the other gets 503.
  if (profiling.exchange(true)) {
    res.Text(503, "profile already running");
    return;
  }
  // Declared only once the flag is won, since a refused request must not clear the flag of the
  // running one. Each return below clears it.
  struct Done {
    ~Done() { profiling.store(false); }
  } done;
  const Profiler& p = LoadProfiler();
  if (!p.error.empty()) {
    res.Text(501, "cpu profiler not available: " + p.error);
    return;
  }
  // A private file of our own (0600, fresh name), removed when the profile has been read.
  std::string path = (std::filesystem::temp_directory_path() / "agent-cpu-XXXXXX").string();
  // mkstemp writes the generated name over the X's in `path`. The descriptor is closed at once
  // because the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    res.Text(500, absl::StrCat("could not create profile file: ", strerror(errno)));
    return;
  }
  close(fd);
  if (p.start(path.c_str()) == 0) {
    unlink(path.c_str());
    res.Text(500, "could not start the cpu profiler");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so it has to come before the read.
  p.stop();
  absl::StatusOr<std::string> data = common::file::ToString(path, 256 << 20);
  unlink(path.c_str());
  if (!data.ok()) {
    res.Text(500, std::string(data.status().message()));
    return;
  }
  res.status = 200;
  res.content_type = "application/octet-stream";
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  res.body = std::move(*data);
}

// The links are relative and resolve only because the route ends in a slash: "heap" becomes
// /debug/pprof/heap.
void Index(const Request&, Response& res) {
  res.status = 200;
  res.content_type = "text/html; charset=utf-8";
  res.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
      "<a href=\"heap\">heap</a>: malloc statistics (glibc malloc_info)<br>\n"
      "<a href=\"threads\">threads</a>: every task of this process with its state<br>\n"
      "<a href=\"threadcreate\">threadcreate</a>: the number of tasks<br>\n"
      "<a href=\"profile?seconds=30\">profile</a>: gperftools CPU profile (seconds &lt;= 60)<br>\n"
      "<a href=\"symbol\">symbol</a>: address to symbol lookup (POST addresses joined by +)<br>\n"
      "block, mutex, trace: not available in this build<br>\n"
      "</body></html>\n";
}

// The kernel separates the arguments with NUL bytes, which are passed on unchanged. A failed read
// still answers 200, with an empty body.
void Cmdline(const Request&, Response& res) {
  absl::StatusOr<std::string> text = common::file::ToString("/proc/self/cmdline", 1 << 20);
  res.Text(200, text.ok() ? *text : "");
}

void Heap(const Request&, Response& res) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) {
    res.Text(500, "open_memstream failed");
    return;
  }
  malloc_info(0, f);
  // `buf` and `len` are valid only after the stream is flushed or closed, and the buffer then
  // belongs to the caller, hence the free() below.
  fclose(f);
  res.status = 200;
  res.content_type = "application/xml; charset=utf-8";
  res.body.assign(buf, len);
  free(buf);
}

// One line per task: id, name and state as the kernel reports them.
std::string TaskList() {
  std::string out;
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    absl::StatusOr<std::string> status =
        common::file::ToString(e.path().string() + "/status", 1 << 16);
    // A task can exit between the listing and this read; it is then left out.
    if (!status.ok()) continue;
    std::string name, state;
    for (absl::string_view line : absl::StrSplit(*status, '\n')) {
      if (absl::StartsWith(line, "Name:"))
        name = std::string(absl::StripAsciiWhitespace(line.substr(5)));
      if (absl::StartsWith(line, "State:"))
        state = std::string(absl::StripAsciiWhitespace(line.substr(6)));
    }
    absl::StrAppend(&out, e.path().filename().string(), " ", name, " ", state, "\n");
  }
  return out;
}

void Threads(const Request&, Response& res) { res.Text(200, TaskList()); }

// Counts newlines, so it relies on TaskList ending each task's line with exactly one.
void ThreadCreate(const Request&, Response& res) {
  std::string tasks = TaskList();
  res.Text(200, absl::StrCat("threadcreate profile: total ",
                             std::count(tasks.begin(), tasks.end(), '\n'), "\n"));
}

// Shared by several routes; the view's name is the last path segment, "trace" for
// /debug/pprof/trace.
void NotAvailable(const Request& req, Response& res) {
  res.Text(501, req.path.substr(req.path.rfind('/') + 1) + " profile not available in this build");
}

// A GET gets just the fixed first line. A POST looks up the addresses in its body, or in the query
// string when the body is empty.
void Symbol(const Request& req, Response& res) {
  std::string out = "num_symbols: 1\n";
  if (req.method == "POST") {
    std::string text = req.body;
    if (text.empty()) {
      std::string q = req.query;
      text = q;
    }
    // Words that are not hexadecimal, and addresses without a known symbol, are skipped silently,
    // so the answer can have fewer lines than the request has addresses.
    for (absl::string_view word : absl::StrSplit(text, '+', absl::SkipEmpty())) {
      uint64_t addr = 0;
      if (!absl::SimpleHexAtoi(word, &addr)) continue;
      Dl_info info{};
      // The address comes from the client: dladdr only looks it up, nothing is read there.
      if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 &&  // NOLINT(performance-no-int-to-ptr)
          info.dli_sname != nullptr) {
        absl::StrAppend(&out, absl::Hex(addr, absl::kZeroPad16), " ", info.dli_sname, "\n");
      }
    }
  }
  res.Text(200, out);
}

}  // namespace

// Each route is registered as kLocalOnly; a new view needs the same argument, as these pages
// expose the command line and internals of the process.
void AddProfiling(Router& r) {
  auto local = Access::kLocalOnly;
  r.Handle("GET", "/debug/pprof/", Index, local);
  r.Handle("GET", "/debug/pprof/cmdline", Cmdline, local);
  r.Handle("GET", "/debug/pprof/profile", CpuProfile, local);
  r.Handle("GET", "/debug/pprof/symbol", Symbol, local);
  r.Handle("POST", "/debug/pprof/symbol", Symbol, local);
  r.Handle("GET", "/debug/pprof/trace", NotAvailable, local);
  r.Handle("GET", "/debug/pprof/heap", Heap, local);
  r.Handle("GET", "/debug/pprof/threads", Threads, local);
  r.Handle("GET", "/debug/pprof/block", NotAvailable, local);
  r.Handle("GET", "/debug/pprof/threadcreate", ThreadCreate, local);
  r.Handle("GET", "/debug/pprof/mutex", NotAvailable, local);
}

}  // namespace agent::http
