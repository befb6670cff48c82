// PluginLibrary::load on Windows: LoadLibraryExW and GetProcAddress, with the
// system's own message texts for what goes wrong.
#include "qor/host/plugin.hpp"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace qor::host {

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a Win32 error code, without its line break.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n == 0 ? std::wstring() : std::wstring(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(code);
  return utf8(text);
}

// A copy of the library under a name of its own in the temporary folder, so
// that the loader maps a module no other load in this process shares. Windows
// keeps a loaded image's file open, and the library is never unloaded, so
// the copy stays behind in the temporary folder.
std::expected<std::filesystem::path, std::string> private_copy(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("cannot make a private copy: " + ec.message());
  const auto copy = dir / ("qor-plugin-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".dll");
  if (!::CopyFileW(path.c_str(), copy.c_str(), FALSE)) {
    return std::unexpected("cannot make a private copy: " + system_text(::GetLastError()));
  }
  return copy;
}

}  // namespace

std::expected<std::unique_ptr<PluginLibrary>, std::string> PluginLibrary::load(const std::filesystem::path& path,
                                                                                 LoadMode mode) {
  if (path.empty()) return std::unexpected(std::string("no plug-in path given"));
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected("cannot load plug-in " + path.string() + ": " + ec.message());
  const std::string shown = absolute.string();

  const auto status = std::filesystem::status(absolute, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return std::unexpected("cannot load plug-in " + shown + ": " + std::strerror(ENOENT));
  }
  if (ec) return std::unexpected("cannot load plug-in " + shown + ": " + ec.message());
  if (status.type() != std::filesystem::file_type::regular) {
    return std::unexpected("cannot load plug-in " + shown + ": not a regular file");
  }

  std::filesystem::path open_path = absolute;
  if (mode == LoadMode::PrivateCopy) {
    auto copy = private_copy(absolute);
    if (!copy) return std::unexpected("cannot load plug-in " + shown + ": " + copy.error());
    open_path = std::move(*copy);
  }

  // The library's own folder first for what it depends on, then the usual
  // search path.
  HMODULE lib = ::LoadLibraryExW(open_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (lib == nullptr) {
    const DWORD code = ::GetLastError();
    if (mode == LoadMode::PrivateCopy) ::DeleteFileW(open_path.c_str());
    return std::unexpected("cannot load plug-in " + shown + ": " + system_text(code));
  }

  std::unique_ptr<PluginLibrary> plugin(new PluginLibrary);
  plugin->path_ = absolute;
  plugin->handle_lib_ = lib;
  const std::string missing = plugin->bind_entry_points(
      [lib](const char* name) { return reinterpret_cast<void (*)()>(::GetProcAddress(lib, name)); });
  if (!missing.empty()) {
    ::FreeLibrary(lib);  // nothing of it has been called
    if (mode == LoadMode::PrivateCopy) ::DeleteFileW(open_path.c_str());
    return std::unexpected("cannot load plug-in " + shown + ": not a qor module, missing entry point(s) " + missing);
  }
  return plugin;
}

}  // namespace qor::host
