// The credential store on Windows: the Credential Manager. Each entry is a
// generic credential named "{user}.{service}" whose blob is the secret in UTF-16.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <memory>
#include <string>

#include "core/credentials.h"

namespace core {
namespace {

// Converts in two passes, first asking for the length and then filling a buffer of it; empty text
// returns early, as a zero-length conversion reports failure.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The same two-pass conversion back to UTF-8.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW allocates the buffer itself, freed with LocalFree; without a message the text
  // falls back to "Windows error" and the code.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring(L"Windows error ") + std::to_wstring(code);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

// ERROR_NOT_FOUND, which CredReadW reports for a missing credential, is NoEntry; a missing logon
// session is NoStorageAccess; rejected flags, parameters or user names are Invalid with the
// attribute "credential"; everything else is PlatformFailure.
CredentialError from_win32(DWORD code) {
  switch (code) {
    case ERROR_NOT_FOUND: return CredentialError::no_entry();
    case ERROR_NO_SUCH_LOGON_SESSION: return CredentialError::no_storage_access(system_message(code));
    case ERROR_INVALID_FLAGS:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_USERNAME: return CredentialError::invalid("credential", system_message(code));
    default: return CredentialError::platform_failure(system_message(code));
  }
}

struct CredFreeDeleter {
  void operator()(PCREDENTIALW credential) const { CredFree(credential); }
};

class WindowsCredentialStore : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read_secret(std::string_view service,
                                                          std::string_view user) override {
    // The target is user then service, e.g. "password.quinvane".
    const std::wstring target = widen(windows_target_name(user, service));
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) return std::unexpected(from_win32(GetLastError()));
    std::unique_ptr<CREDENTIALW, CredFreeDeleter> credential(raw);
    // The blob is copied out of the credential buffer, and the copy is zeroed with
    // SecureZeroMemory once decoded.
    std::string blob(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    auto text = text_from_windows_secret_blob(blob);
    SecureZeroMemory(blob.data(), blob.size());
    return text;
  }

  std::expected<void, CredentialError> write_secret(std::string_view service, std::string_view user,
                                                    std::string_view secret) override {
    // Refused before anything is written, so a too-long secret leaves the entry as it was.
    auto blob = windows_secret_blob(secret);
    if (!blob) return std::unexpected(blob.error());
    std::wstring target = widen(windows_target_name(user, service));
    // UserName is the entry's user ("username" or "password" from the callers), not the broker
    // login.
    std::wstring user_name = widen(user);
    std::wstring comment = L"quinvane broker login";

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob->size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob->data());
    // CRED_PERSIST_ENTERPRISE keeps the credential across logon sessions and lets it roam with the
    // user's profile.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.UserName = user_name.data();
    BOOL written = CredWriteW(&credential, 0);
    // The error code is read straight after CredWriteW, before the blob is zeroed, and the blob is
    // zeroed on failure as well as success.
    DWORD code = written ? ERROR_SUCCESS : GetLastError();
    SecureZeroMemory(blob->data(), blob->size());
    if (!written) return std::unexpected(from_win32(code));
    return {};
  }
};

}  // namespace

namespace detail {
// The store every Windows build uses as its platform store.
std::shared_ptr<CredentialStore> make_platform_credential_store() { return std::make_shared<WindowsCredentialStore>(); }
}  // namespace detail

}  // namespace core

#endif  // _WIN32
