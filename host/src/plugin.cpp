#include "qor/host/plugin.hpp"

#if !defined(_WIN32)  // the Windows loader is in plugin_windows.cpp
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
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

// Copies the file into an anonymous in-memory file, so that dlopen sees a
// library no other load in this process shares.
std::expected<std::string, std::string> private_copy(const std::filesystem::path& path, Fd& memfd) {
  Fd src{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return std::unexpected("cannot open: " + errno_text(errno));
  memfd.fd = ::memfd_create("qor-plugin", MFD_CLOEXEC);
  if (memfd.fd < 0) return std::unexpected("cannot make a private copy: " + errno_text(errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(src.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read: " + errno_text(errno));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(memfd.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("cannot make a private copy: " + errno_text(errno));
      }
      done += w;
    }
  }
  return "/proc/self/fd/" + std::to_string(memfd.fd);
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

  Fd memfd;
  std::string open_path = shown;
  if (mode == LoadMode::PrivateCopy) {
    auto copy = private_copy(absolute, memfd);
    if (!copy) return std::unexpected("cannot load plug-in " + shown + ": " + copy.error());
    open_path = std::move(*copy);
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
    return std::unexpected("cannot load plug-in " + shown + ": not a qor module, missing entry point(s) " + missing);
  }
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
