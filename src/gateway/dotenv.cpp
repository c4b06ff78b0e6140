/*
 * Reads a .env file and puts its variables into the process environment. Control runs from
 * load_dotenv through find_dotenv to load_dotenv_file, which reads the whole file, checks its
 * encoding and hands it line by line to a Parser. The Parser reads the environment but does not
 * change it; the collected names are set after the last line is parsed. A file that cannot be
 * opened or is not UTF-8 raises DotenvError before any variable is set, while a line that does not
 * parse is dropped. Config reads the environment at every call, so loading has to come before the
 * settings are used.
 */
#include "gateway/dotenv.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/environment.h"
#include "common/program_dir.h"
#include "common/system_error_text.h"

namespace {

// Goes through u8string so that the path is UTF-8 like the message text around it; on Windows,
// string() would give the local code page instead.
std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// "\r" counts as blank, so a file with Windows line ends loses it in trim. "\n" is absent because
// lines are already cut there.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's buffer, not a copy, so that buffer has to outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Digits and dots may follow the first character but not open a name: "A.1" passes, "1A" does not.
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.';
}

bool valid_name(std::string_view name) {
    if (name.empty() || !is_name_start(name.front()))
        return false;
    for (char c : name) {
        if (!is_name_char(c))
            return false;
    }
    return true;
}

// The 1-based line of the first byte that breaks UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF included), or 0 when the whole text is valid.
std::size_t first_invalid_utf8_line(std::string_view text) {
    std::size_t line = 1;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == '\n')
            ++line;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // These bounds apply to the second byte only; later bytes take 0x80 to 0xBF. For E0 80 80
        // low becomes 0xA0, so the second byte, 0x80, is refused as an overlong form.
        unsigned int low = 0x80;
        unsigned int high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // overlong
            if (lead == 0xED)
                high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;  // overlong
            if (lead == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return line;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below could
        // read past the end.
        if (i + length > n)
            return line;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            const unsigned int min = k == 1 ? low : 0x80;
            const unsigned int max = k == 1 ? high : 0xBF;
            if (next < min || next > max)
                return line;
        }
        i += length;
    }
    return 0;
}

// Follows links, so a link whose target is missing ends in a DotenvError here.
std::string read_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        throw DotenvError("无法读取 .env 文件 \"" + path_text(path) +
                          "\": " + system_error_text(error));
    }
    // Tested before opening, because some platforms let a stream open a folder and fail only at
    // the first read.
    if (std::filesystem::is_directory(status)) {
        throw DotenvError("无法读取 .env 文件 \"" + path_text(path) + "\": 这是一个文件夹");
    }
    // Binary mode keeps the bytes as they are on disk, so the UTF-8 check and the line count see
    // the real content.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, since building the message below may change errno.
        const int code = errno;
        throw DotenvError("无法读取 .env 文件 \"" + path_text(path) + "\": " +
                          system_error_text(std::error_code(code, std::generic_category())));
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw DotenvError("无法读取 .env 文件 \"" + path_text(path) + "\": 读取失败");
    }
    return content;
}

// Gathers the result of all lines. Each name in order has an entry in values and appears in order
// once, however often the file repeats it.
class Parser {
  public:
    // A reference sees the environment as it was before the load, then what earlier lines of
    // the file gave.
    std::string lookup(const std::string& name) const {
        // The environment comes first here just as it does when the values are set, so a reference
        // agrees with what the program will see. A name known to neither, or defined only further
        // down the file, gives empty text.
        if (std::optional<std::string> value = get_env(name))
            return *value;
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }

    // ${NAME} at `text[i]`: appends the value and moves `i` past the reference; anything that
    // is not a complete reference stays literal.
    bool expand_reference(std::string_view text, std::size_t& i, std::string& out) const {
        if (text.substr(i, 2) != "${")
            return false;
        // For "${AB}x" with i at 0, close is 4, the name is the 2 characters from index 2, and i
        // moves to 5, the "x".
        const std::size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos)
            return false;
        const std::string_view name = text.substr(i + 2, close - i - 2);
        if (!valid_name(name))
            return false;
        out += lookup(std::string(name));
        i = close + 1;
        return true;
    }

    // Inserted values are not scanned again: if A holds "${B}", then "${A}" gives the text "${B}",
    // so references cannot loop.
    std::string expand(std::string_view text) const {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (expand_reference(text, i, out))
                continue;
            out += text[i++];
        }
        return out;
    }

    // After a closing quote only blanks or a comment may follow.
    static bool only_comment(std::string_view rest) {
        rest = trim(rest);
        return rest.empty() || rest.front() == '#';
    }

    // No escapes exist here: the next quote closes the value. 'a'b' leaves "b'" after it, which is
    // no comment, so the result is nullopt and the line is dropped.
    std::optional<std::string> single_quoted(std::string_view raw) const {
        const std::size_t close = raw.find('\'', 1);
        if (close == std::string_view::npos || !only_comment(raw.substr(close + 1))) {
            return std::nullopt;
        }
        return std::string(raw.substr(1, close - 1));
    }

    std::optional<std::string> double_quoted(std::string_view raw) const {
        std::string out;
        std::size_t i = 1;
        while (i < raw.size()) {
            const char c = raw[i];
            if (c == '"')
                return only_comment(raw.substr(i + 1)) ? std::optional(out) : std::nullopt;
            // Handled before references, so an escaped quote does not close the value and "\${A}"
            // is not expanded. Unknown escapes keep their backslash: "C:\dir" stays as written.
            if (c == '\\' && i + 1 < raw.size()) {
                const char next = raw[i + 1];
                if (next == '"' || next == '\\') {
                    out += next;
                } else if (next == 'n') {
                    out += '\n';
                } else if (next == 't') {
                    out += '\t';
                } else {
                    out += c;
                    out += next;
                }
                i += 2;
                continue;
            }
            if (expand_reference(raw, i, out))
                continue;
            out += c;
            ++i;
        }
        return std::nullopt;  // no closing quote on the line
    }

    // A "#" starts a comment only after a blank: "a#b" is kept whole, "a #b" gives "a". The cut
    // comes before expansion, so a "#" brought in by a reference stays.
    std::string unquoted(std::string_view raw) const {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '#' && i > 0 && is_blank(raw[i - 1])) {
                raw = raw.substr(0, i);
                break;
            }
        }
        return expand(trim(raw));
    }

    void parse_line(std::string_view line) {
        line = trim(line);
        if (line.empty() || line.front() == '#')
            return;
        // The blank test at index 6 keeps names such as "exported" or "export" itself usable as
        // ordinary keys.
        if (line.size() > 7 && line.substr(0, 6) == "export" && is_blank(line[6])) {
            line = trim(line.substr(7));
        }
        // The first "=" splits the line, so "A=b=c" gives the key "A" and the value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        const std::string_view key = trim(line.substr(0, equals));
        if (!valid_name(key))
            return;
        const std::string_view raw = trim(line.substr(equals + 1));
        std::optional<std::string> value;
        if (!raw.empty() && raw.front() == '\'') {
            value = single_quoted(raw);
        } else if (!raw.empty() && raw.front() == '"') {
            value = double_quoted(raw);
        } else {
            // Untrimmed, so that "KEY= # note" is an empty value with a comment.
            value = unquoted(line.substr(equals + 1));
        }
        // A badly quoted value leaves any value from an earlier line of the same name in place.
        if (!value)
            return;
        const std::string name(key);
        if (values.find(name) == values.end())
            order.push_back(name);
        values[name] = *value;
    }

    std::map<std::string, std::string> values;
    std::vector<std::string> order;  // first appearance in the file
};

}  // namespace

void load_dotenv_file(const std::filesystem::path& path) {
    std::error_code error;
    // Looks at the link itself, so a dangling link is not mistaken for a missing file. Errors
    // other than "no such file" go on to read_file, which reports them.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        if (!error || error == std::errc::no_such_file_or_directory)
            return;
    }
    const std::string content = read_file(path);
    if (const std::size_t line = first_invalid_utf8_line(content); line != 0) {
        throw DotenvError(".env 文件 \"" + path_text(path) + "\" 不是有效的 UTF-8 文本 (第 " +
                          std::to_string(line) + " 行)");
    }
    std::string_view text = content;
    // Drops the byte order mark; left in place, it would become part of the first key, and
    // valid_name would refuse that line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    // Every line is parsed before anything is set, so that a reference never sees a value the
    // file itself put into the environment and a later line of the same name wins.
    Parser parser;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        parser.parse_line(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    for (const std::string& name : parser.order) {
        if (!get_env(name))
            set_env(name, parser.values[name]);
    }
}

// A folder or dangling link named ".env" also counts as found, so loading fails with a message
// instead of moving on to the program's folder. A current folder that cannot be determined is
// passed over.
std::optional<std::filesystem::path> find_dotenv() {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) {
        const std::filesystem::path candidate = current / ".env";
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            return candidate;
        }
    }
    const std::filesystem::path beside_program = program_directory() / ".env";
    if (std::filesystem::exists(std::filesystem::symlink_status(beside_program, error))) {
        return beside_program;
    }
    return std::nullopt;
}

void load_dotenv() {
    if (const std::optional<std::filesystem::path> path = find_dotenv())
        load_dotenv_file(*path);
}
