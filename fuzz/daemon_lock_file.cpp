// The coding daemon's information file, daemon.json, as a starting daemon reads it while another process
// holds its lock: a child process holds the whole-file lock for the run, the input is the file's content
// (with "PID" standing for the holder's process id when the first byte is odd), and one lock attempt is
// made as the daemon's start makes it (its wait for a record bounded short). The attempt never takes a held
// lock; it gives the holder's record only when the record names the holder; otherwise it refuses with the
// record's decoding error or the wait's failure. A record that decodes writes back to one that decodes to
// the same version, pid and port.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/acquire_lock.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

struct Holder {
  std::string home;  // the serving folder
  std::string path;  // its daemon.json
  pid_t pid = 0;
};

// A child that holds the lock on the file until this process ends.
const Holder& holder() {
  static const Holder h = [] {
    Holder out;
    const fs::path home =
        fs::temp_directory_path() / ("tarnwick-fuzz-daemonlock-" + std::to_string(::getpid()));
    out.home = home.string();
    // The daemon's folder of that serving folder, private as the daemon would make it.
    fs::path dir = home;
    for (const char* part : {".ostrane", "products", "tarnwick"}) {
      dir /= part;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    out.path = (dir / "daemon.json").string();
    int ready[2];
    FUZZ_CHECK(::pipe(ready) == 0);
    const pid_t parent = ::getpid();
    out.pid = ::fork();
    FUZZ_CHECK(out.pid >= 0);
    if (out.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      struct flock lock{};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    char ok = 0;
    FUZZ_CHECK(::read(ready[0], &ok, 1) == 1 && ok == '1');
    ::close(ready[0]);
    ::close(ready[1]);
    return out;
  }();
  return h;
}

void write_record(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);  // this process holds no lock on it, so closing releases nothing
}

void round_trip(const std::string& bytes) {
  if (!platform::utf::is_valid(bytes)) return;
  try {
    auto info = scrivel::DaemonInfo::from_json(json::parse(bytes));
    auto again = scrivel::DaemonInfo::from_json(json::parse(json::write(info.to_json())));
    FUZZ_CHECK(again.version.to_string() == info.version.to_string());
    FUZZ_CHECK(again.pid == info.pid && again.port == info.port);
  } catch (const json::ParseError&) {
  } catch (const json::DecodeError&) {
  }
}

platform::Task<void> attempt(const Holder& h) {
  try {
    auto outcome = co_await scrivel::acquire_lock(co_await scrivel::daemon_folder(h.home, false), 30);
    auto* held = std::get_if<scrivel::LockHeld>(&outcome);
    FUZZ_CHECK(held != nullptr);  // the child holds the lock
    FUZZ_CHECK(held->info.pid == h.pid);
  } catch (const json::DecodeError&) {
  } catch (const platform::TimeoutError&) {
    FUZZ_CHECK(false);  // the wait's failure is a Failure that names the file
  } catch (const platform::Failure& f) {
    FUZZ_CHECK(f.message().find("has not written its record") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Holder& h = holder();
  std::string bytes(fuzz::text_of(data, size));
  if (size > 0 && (data[0] & 1)) {
    bytes.erase(0, 1);
    for (std::size_t at; (at = bytes.find("PID")) != std::string::npos;)
      bytes.replace(at, 3, std::to_string(h.pid));
  }
  round_trip(bytes);
  write_record(h.path, bytes);
  platform::block_on(attempt(h));
  return 0;
}
