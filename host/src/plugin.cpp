#include "qor/host/plugin.hpp"

#if !defined(_WIN32)  // the Windows loader is in plugin_windows.cpp
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qor::host {

// ---------------------------------------------------------------------------

ModuleBuffer::ModuleBuffer(ModuleBuffer&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)) {}

ModuleBuffer& ModuleBuffer::operator=(ModuleBuffer&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    ptr_ = std::exchange(other.ptr_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

std::span<const std::uint8_t> ModuleBuffer::bytes() const noexcept {
  // A zero length may come with a pointer that must not be read through.
  if (ptr_ == nullptr || len_ == 0) return {};
  return {ptr_, len_};
}

std::string_view ModuleBuffer::text() const noexcept {
  const auto b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void ModuleBuffer::release() noexcept {
  if (ptr_ == nullptr) return;
  owner_->give_back(std::exchange(ptr_, nullptr), std::exchange(len_, 0));
  owner_ = nullptr;
}

// ---------------------------------------------------------------------------

#if !defined(_WIN32)
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A copy of the plug-in that no other load in this process shares: an
// anonymous in-memory file on Linux; elsewhere (macOS) a temporary file,
// removed once the copy is no longer needed (the loaded library stays mapped).
struct PrivateCopy {
  Fd fd;
  std::string path;       // what dlopen is given
  std::string temp_file;  // removed with the copy, when there is one
  PrivateCopy() = default;
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() {
    if (!temp_file.empty()) ::unlink(temp_file.c_str());
  }

  // Called once the copy is loaded for good. The dynamic loader knows a
  // library by the name it was opened with, and the in-memory copy's name is
  // its descriptor's, /proc/self/fd/N: were N closed, the next private load
  // would get the same number and name, and with them this library. So the
  // descriptor stays open for as long as the library is loaded, which is the
  // rest of the process. The temporary file's name is unique as it is.
  void keep_loaded() noexcept {
#if defined(__linux__)
    fd.fd = -1;
#endif
  }

  // Called after dlclose of a refused copy. dlclose need not unload: a library
  // with a unique symbol (a static in an inline function, in much C++) stays
  // for the rest of the process, and then its name must stay taken just as a
  // kept plug-in's. RTLD_NOLOAD asks the loader without loading anything; the
  // reference its answer takes is given back at once. A copy that is gone
  // frees its descriptor, so a host that tries many files keeps none for them.
  void keep_if_still_loaded() noexcept {
#if defined(__linux__)
    if (fd.fd < 0) return;  // not a copy: dlopen("") would name the program
    if (void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(still);
      keep_loaded();
    }
#endif
  }
};

std::expected<void, std::string> open_copy_target(PrivateCopy& copy) {
#if defined(__linux__)
  copy.fd.fd = ::memfd_create("qor-plugin", MFD_CLOEXEC);
  if (copy.fd.fd < 0) return std::unexpected("cannot make a private copy: " + errno_text(errno));
  copy.path = "/proc/self/fd/" + std::to_string(copy.fd.fd);
#else
  const char* dir = std::getenv("TMPDIR");
  std::string name = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (name.back() != '/') name += '/';
  name += "qor-plugin-XXXXXX";
  copy.fd.fd = ::mkstemp(name.data());
  if (copy.fd.fd < 0) return std::unexpected("cannot make a private copy: " + errno_text(errno));
  ::fcntl(copy.fd.fd, F_SETFD, FD_CLOEXEC);
  copy.temp_file = name;
  copy.path = std::move(name);
#endif
  return {};
}

// Copies the file into `copy`, whose path dlopen then loads.
std::expected<void, std::string> private_copy(const std::filesystem::path& path, PrivateCopy& copy) {
  Fd src{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return std::unexpected("cannot open: " + errno_text(errno));
  if (auto opened = open_copy_target(copy); !opened) return opened;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(src.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read: " + errno_text(errno));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(copy.fd.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("cannot make a private copy: " + errno_text(errno));
      }
      done += w;
    }
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<PluginLibrary>, std::string> PluginLibrary::load(const std::filesystem::path& path,
                                                                                 LoadMode mode) {
  if (path.empty()) return std::unexpected(std::string("no plug-in path given"));
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected("cannot load plug-in " + path.string() + ": " + ec.message());
  const std::string shown = absolute.string();

  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) {
    return std::unexpected("cannot load plug-in " + shown + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("cannot load plug-in " + shown + ": not a regular file");

  PrivateCopy copy;
  std::string open_path = shown;
  if (mode == LoadMode::PrivateCopy) {
    if (auto made = private_copy(absolute, copy); !made) {
      return std::unexpected("cannot load plug-in " + shown + ": " + made.error());
    }
    open_path = copy.path;
  }

  ::dlerror();
  void* lib = ::dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load plug-in " + shown + ": " + (why ? why : "unknown dynamic loader error"));
  }

  std::unique_ptr<PluginLibrary> plugin(new PluginLibrary);
  plugin->path_ = absolute;
  plugin->handle_lib_ = lib;
  const std::string missing = plugin->bind_entry_points([lib](const char* name) { return ::dlsym(lib, name); });
  if (!missing.empty()) {
    ::dlclose(lib);  // nothing of it has been called
    copy.keep_if_still_loaded();
    return std::unexpected("cannot load plug-in " + shown + ": not a qor module, missing entry point(s) " + missing);
  }
  copy.keep_loaded();
  return plugin;
}
#endif  // !_WIN32

std::string PluginLibrary::version() const {
  const char* v = version_();
  return v == nullptr ? std::string() : std::string(v);
}

ModuleBuffer PluginLibrary::take(SdkResponseBuffer buffer) const noexcept {
  if (buffer.ptr == nullptr) return {};
  received_.fetch_add(1);
  return ModuleBuffer(this, buffer);
}

void PluginLibrary::give_back(std::uint8_t* ptr, std::size_t len) const noexcept {
  free_buffer_(ptr, len);
  freed_.fetch_add(1);
}

}  // namespace qor::host
