/*
 * Turns an error code into text without closing punctuation: both the Windows lookup and the
 * library's own message pass through the same trimming, and file_error puts the path in front.
 */
#include "common/system_error_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Windows ends its messages with a period (a full-width one in Chinese) and CR LF.
std::string trimmed(std::string text) {
    // Endings come mixed, so it strips until none is left: "Denied.\r\n" loses \n, \r, then the
    // period.
    for (;;) {
        if (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                              text.back() == '.')) {
            text.pop_back();
        } else if (text.ends_with("。")) {
            // Several bytes in UTF-8, so pop_back would leave a broken character.
            text.resize(text.size() - std::string_view("。").size());
        } else {
            return text;
        }
    }
}

#ifdef _WIN32
std::string windows_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer; inserts
    // stay unexpanded because no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0) {
        // This first call only measures; the explicit length keeps a terminator out of the count.
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr,
                                             0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size,
                            nullptr, nullptr);
    }
    LocalFree(buffer);
    text = trimmed(std::move(text));
    // An unknown code still yields text, such as "Windows error 99999".
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}
#endif

}  // namespace

std::string system_error_text(const std::error_code& code) {
#ifdef _WIN32
    // Other categories number their errors differently, so they keep their own message.
    if (code.category() == std::system_category())
        return windows_error_text(static_cast<DWORD>(code.value()));
#endif
    return trimmed(code.message());
}

std::runtime_error file_error(const std::filesystem::path& path, const std::error_code& code) {
    return std::runtime_error(path.string() + ": " + system_error_text(code));
}
