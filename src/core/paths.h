// Path rules as pure functions over a path style, so the Windows rules are
// testable on any host. Paths are UTF-8 (Windows) or raw bytes (POSIX) in
// std::string; nothing here touches the file system except current_dir().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace paths {

enum class Style { Posix, Windows };

#ifdef _WIN32
inline constexpr Style native = Style::Windows;
#else
inline constexpr Style native = Style::Posix;
#endif

char separator(Style s);
bool is_separator(char c, Style s);
bool is_absolute(std::string_view p, Style s);

// Collapses separator runs, drops ".", lets ".." cancel the component before
// it (dropped at a root, kept at the front of a relative path), strips a
// trailing separator except at a root; on Windows '/' becomes '\'.
// The empty path gives ".".
std::string lexical_normal(std::string_view p, Style s);

// Absolute and normalised, letter case kept: how the stored lists hold paths.
std::string absolute_form(std::string_view p, Style s, std::string_view cwd);

// The identity of a file or folder: absolute_form, lower-cased on Windows.
std::string path_key(std::string_view p, Style s, std::string_view cwd);

// Locale-independent lower-casing of UTF-8 text, the same in every run;
// bytes that are not valid UTF-8 pass through unchanged.
std::string fold_case(std::string_view text);

std::string join(std::string_view dir, std::string_view name, Style s);

// The two halves of a split at the last separator, as the platform's own
// path modules split: dirname("/a/b") == "/a", dirname("/") == "/",
// dirname("a") == "", basename("/a/b/") == "".
std::string dirname(std::string_view p, Style s);
std::string basename(std::string_view p, Style s);

// Strips every trailing '\' and '/', whatever the style.
std::string_view strip_trailing_separators(std::string_view p);

// The last component after trailing separators are stripped; the whole path
// when that is empty (a root).
std::string display_name(std::string_view p, Style s);

// Relative path of target from base, both absolute; components compared
// without regard to case on Windows. "." when they are the same path.
std::string relative(std::string_view target, std::string_view base, Style s, std::string_view cwd);

// Components of a relative path, split at the style's separators.
std::vector<std::string> split(std::string_view rel, Style s);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// The process's working directory (UTF-8 on Windows).
std::string current_dir();

}  // namespace paths
