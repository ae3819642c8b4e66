// Path rules of both styles, as tables; the Windows rows run on every host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths.h"
#include "state.h"

using paths::Style;

namespace {

// Tables pick their rule set per row through P and W, not through the host. Only the tests that
// touch the real working directory or the `state` functions depend on the host's own style.
constexpr Style P = Style::Posix;
constexpr Style W = Style::Windows;

// One row: `want` is compared by content with what the function under test returns for `in` under
// `style`.
struct Case {
    Style style;
    const char* in;
    const char* want;
};

// Puts the style in front of the input, so a failing row with an empty input still prints as
// "posix " and the same text tested under both styles can be told apart.
std::string label(const Case& c) { return std::string(c.style == P ? "posix " : "windows ") + c.in; }

}  // namespace

// Normalising works on the text alone. In "/a/b/../../.." the first two ".." remove b and a, and
// the third has nothing left to remove at the root, so "/" remains. A relative path has no such
// floor: "a/../../b" keeps the surplus as "../b". On Windows the floor is the drive root or the
// whole share, so "\\srv\share\..\x" stays inside the share.
TEST(Paths, LexicalNormal) {
    const Case cases[] = {
        {P, "", "."},
        {P, "/", "/"},
        {P, "//", "/"},
        {P, "/a//b/./c/", "/a/b/c"},
        {P, "/a/b/../../..", "/"},
        {P, "/../x", "/x"},
        {P, "a/../../b", "../b"},
        {P, "./a/", "a"},
        {P, "a\\b", "a\\b"},  // a backslash is a plain character here
        {W, "C:\\", "C:\\"},
        {W, "C:/", "C:\\"},
        {W, "c:", "c:"},
        {W, "C:\\..", "C:\\"},
        {W, "C:\\TV\\..\\..\\Show", "C:\\Show"},
        {W, "C:/TV//Show/./S01/", "C:\\TV\\Show\\S01"},
        {W, "C:\\TV\\Show\\\\", "C:\\TV\\Show"},
        {W, "\\\\srv\\share", "\\\\srv\\share\\"},
        {W, "//srv/share/", "\\\\srv\\share\\"},
        {W, "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
        {W, "\\\\srv\\share\\TV\\", "\\\\srv\\share\\TV"},
        {W, "\\x\\..\\..", "\\"},
        {W, "a/b/../c", "a\\c"},
        {W, "..\\a", "..\\a"},
    };
    for (const Case& c : cases) EXPECT_EQ(paths::lexical_normal(c.in, c.style), c.want) << label(c);
}

TEST(Paths, AbsoluteFormAndKey) {
    // `cwd` is passed in, so no row depends on where the test runs. `form` keeps the letter case
    // of the input, while `key` is the form used to compare paths and is lower-cased for Windows
    // only.
    struct Abs {
        Style style;
        const char* in;
        const char* cwd;
        const char* form;
        const char* key;
    };
    // Windows has half-absolute inputs. "\Other" borrows just the drive or share of `cwd`.
    // "C:Show" continues from `cwd` when the drive matches, ignoring case, but "E:Show" with a
    // `cwd` on C: starts at the root of E:.
    const Abs cases[] = {
        {P, "TV/Show", "/home/u", "/home/u/TV/Show", "/home/u/TV/Show"},
        {P, "", "/home/u", "/home/u", "/home/u"},
        {P, "../x", "/", "/x", "/x"},
        {P, "/Mixed/Case/", "/ignored", "/Mixed/Case", "/Mixed/Case"},
        {W, "C:\\TV\\Show\\S01E01.mkv", "D:\\", "C:\\TV\\Show\\S01E01.mkv", "c:\\tv\\show\\s01e01.mkv"},
        {W, "c:/tv/show/e01.mkv", "D:\\", "c:\\tv\\show\\e01.mkv", "c:\\tv\\show\\e01.mkv"},
        {W, "Show\\S01", "C:\\TV", "C:\\TV\\Show\\S01", "c:\\tv\\show\\s01"},
        {W, "\\Other", "D:\\Work\\Here", "D:\\Other", "d:\\other"},
        {W, "\\Other", "\\\\srv\\share\\x", "\\\\srv\\share\\Other", "\\\\srv\\share\\other"},
        {W, "C:Show", "c:\\TV", "c:\\TV\\Show", "c:\\tv\\show"},
        {W, "E:Show", "C:\\TV", "E:\\Show", "e:\\show"},
        {W, "..\\..\\..", "C:\\TV", "C:\\", "c:\\"},
        {W, "\\\\SRV\\Share", "C:\\", "\\\\SRV\\Share\\", "\\\\srv\\share\\"},
        {W, "C:\\Séries\\ÜBER", "C:\\", "C:\\Séries\\ÜBER", "c:\\séries\\über"},
    };
    for (const Abs& c : cases) {
        EXPECT_EQ(paths::absolute_form(c.in, c.style, c.cwd), c.form) << c.in << " in " << c.cwd;
        // The key is asked for from the raw input, not from the form above, so path_key has to
        // resolve against `cwd` by itself.
        EXPECT_EQ(paths::path_key(c.in, c.style, c.cwd), c.key) << c.in << " in " << c.cwd;
    }
    // Absolute on Windows takes both a drive or share and a root: "\x" lacks the first, "C:x" the
    // second. Under POSIX rules "C:\x" is just a relative name.
    EXPECT_TRUE(paths::is_absolute("C:\\", W));
    EXPECT_TRUE(paths::is_absolute("\\\\srv\\share", W));
    EXPECT_FALSE(paths::is_absolute("\\x", W));
    EXPECT_FALSE(paths::is_absolute("C:x", W));
    EXPECT_FALSE(paths::is_absolute("C:\\x", P));
}

TEST(Paths, NativeKeyUsesWorkingDirectory) {
    const std::string cwd = paths::current_dir();
    // An empty directory would turn the expected path below into one at the root, so the test
    // stops here.
    ASSERT_FALSE(cwd.empty());
    // The expected side is already absolute and needs no directory, hence the empty last argument.
    // If the working directory is a root, the doubled separator is collapsed by normalising.
    EXPECT_EQ(state::absolute_form("x/../y"),
              paths::absolute_form(cwd + paths::separator(paths::native) + "y", paths::native, {}));
    EXPECT_EQ(state::norm("y"), state::norm(state::absolute_form("y")));
#ifdef _WIN32
    EXPECT_EQ(state::norm("C:/TV/Show/"), "c:\\tv\\show");
#else
    EXPECT_EQ(state::norm("/TV//Show/"), "/TV/Show");
#endif
}

TEST(Paths, FoldCase) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\x9C"
    // followed directly by "BER" would swallow the B and E. Folding can change the byte length, as
    // Ⱥ goes from two bytes to three, so offsets into the folded text do not fit the original.
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz 019", "abc xyz 019"},
        {"\xC3\x9C"
         "BER \xC3\x80\xC3\x9E\xC3\x97",
         "\xC3\xBC"
         "ber \xC3\xA0\xC3\xBE\xC3\x97"},  // Ü À Þ; × has no case
        {"\xC5\x81\xC5\xB8\xC4\xB0",
         "\xC5\x82\xC3\xBF"
         "i"},                                                         // Ł Ÿ İ
        {"\xC7\x84\xC7\x85\xC8\xBA", "\xC7\x86\xC7\x86\xE2\xB1\xA5"},  // Ǆ ǅ Ⱥ (grows to three bytes)
        {"\xCE\x91\xCE\xA3\xCE\xA9\xCE\x86", "\xCE\xB1\xCF\x83\xCF\x89\xCE\xAC"},  // Α Σ Ω Ά
        {"\xD0\x9F\xD0\x81\xD0\xAF", "\xD0\xBF\xD1\x91\xD1\x8F"},                  // П Ё Я
        {"\xD4\xB1\xD5\x96", "\xD5\xA1\xD6\x86"},                                  // Ա Ֆ
        {"\xEF\xBC\xA1\xEF\xBC\xBA", "\xEF\xBD\x81\xEF\xBD\x9A"},                  // Ａ Ｚ
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ shrinks to ß
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret 𐐀
        {"A\xFF"
         "B\xC3"
         "C\xC0\x81\xED\xA0\x80",
         "a\xFF"
         "b\xC3"
         "c\xC0\x81\xED\xA0\x80"},  // bytes that are not UTF-8
        {"\xC3\xBC\xCF\x83", "\xC3\xBC\xCF\x83"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(paths::fold_case(in), want) << in;
}

TEST(Paths, JoinDirnameBasename) {
    struct Split {
        Style style;
        const char* in;
        const char* dir;
        const char* base;
    };
    // Splitting does not normalise: "a/b\c" keeps its forward slash in the directory part. A
    // trailing separator means an empty base, and a root is its own directory.
    const Split cases[] = {
        {P, "/a/b", "/a", "b"},
        {P, "/a/b/", "/a/b", ""},
        {P, "/a", "/", "a"},
        {P, "/", "/", ""},
        {P, "a", "", "a"},
        {P, "a//b", "a", "b"},
        {W, "C:\\TV\\Show", "C:\\TV", "Show"},
        {W, "C:\\TV", "C:\\", "TV"},
        {W, "C:\\", "C:\\", ""},
        {W, "C:x", "C:", "x"},
        {W, "C:/TV/Show/", "C:/TV/Show", ""},
        {W, "\\\\srv\\share\\TV", "\\\\srv\\share\\", "TV"},
        {W, "\\\\srv\\share", "\\\\srv\\share", ""},
        {W, "a/b\\c", "a/b", "c"},
    };
    for (const Split& c : cases) {
        EXPECT_EQ(paths::dirname(c.in, c.style), c.dir) << c.in;
        EXPECT_EQ(paths::basename(c.in, c.style), c.base) << c.in;
    }

    struct Join {
        Style style;
        const char* dir;
        const char* name;
        const char* want;
    };
    // An absolute name replaces the directory, and "\x" keeps only its drive. "C:" gets no
    // separator, since "C:\Show" would name a different place than "C:Show".
    const Join joins[] = {
        {P, "/a", "b", "/a/b"},
        {P, "/a/", "b", "/a/b"},
        {P, "/", "b", "/b"},
        {P, "", "b", "b"},
        {P, "/a", "/b", "/b"},
        {W, "C:\\TV", "Show", "C:\\TV\\Show"},
        {W, "C:\\", "Show", "C:\\Show"},
        {W, "C:", "Show", "C:Show"},
        {W, "C:/TV/", "Show", "C:/TV/Show"},
        {W, "C:\\TV", "D:\\x", "D:\\x"},
        {W, "C:\\TV", "\\x", "C:\\x"},
        {W, "\\\\srv\\share", "TV", "\\\\srv\\share\\TV"},
    };
    for (const Join& j : joins)
        EXPECT_EQ(paths::join(j.dir, j.name, j.style), j.want) << j.dir << " + " << j.name;

    // Unlike basename, the display name skips a trailing separator and gives a root back whole, so
    // it is not empty for "/" or "C:\".
    const Case names[] = {
        {P, "/TV/Show/", "Show"},      {P, "/", "/"},       {P, "Show", "Show"},
        {W, "C:\\TV\\Show\\", "Show"}, {W, "C:\\", "C:\\"}, {W, "\\\\srv\\share\\", "\\\\srv\\share\\"},
        {W, "C:/TV/Show", "Show"},
    };
    for (const Case& c : names) EXPECT_EQ(paths::display_name(c.in, c.style), c.want) << label(c);
    // No style is passed and the same result is expected on every host, so both kinds of separator
    // are stripped, even mixed in one run.
    EXPECT_EQ(paths::strip_trailing_separators("C:\\TV/\\/"), "C:\\TV");
}

TEST(Paths, RelativeAndSplit) {
    struct Rel {
        Style style;
        const char* target;
        const char* base;
        const char* want;
    };
    // From "/TV/b/c" to "/TV/a" the shared part is "/TV", so two steps up lead to "../../a".
    // Windows rows match the shared part without regard to case, but the result keeps the target's
    // spelling.
    const Rel cases[] = {
        {P, "/TV/Show/S01/E01.mkv", "/TV", "Show/S01/E01.mkv"},
        {P, "/TV", "/TV/", "."},
        {P, "/TV/a", "/TV/b/c", "../../a"},
        {P, "/tv/Show", "/TV", "../tv/Show"},  // case matters on POSIX
        {P, "/TV/Show", "/", "TV/Show"},
        {W, "c:\\tv\\show\\S01", "C:\\TV", "show\\S01"},
        {W, "C:\\TV", "c:/tv", "."},
        {W, "C:\\Show", "C:\\", "Show"},
        {W, "D:\\TV", "C:\\TV", "D:\\TV"},  // no relative path across drives
    };
    for (const Rel& c : cases)
        EXPECT_EQ(paths::relative(c.target, c.base, c.style, "/"), c.want) << c.target << " from " << c.base;

    EXPECT_EQ(paths::split("Show/S01/E01.mkv", P), (std::vector<std::string>{"Show", "S01", "E01.mkv"}));
    EXPECT_EQ(paths::split("Show\\S01/E01.mkv", W), (std::vector<std::string>{"Show", "S01", "E01.mkv"}));
    // A backslash does not separate under POSIX rules, so the whole text is one component.
    EXPECT_EQ(paths::split("a\\b", P), (std::vector<std::string>{"a\\b"}));
}
