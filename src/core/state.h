// The application's memory between runs: path keys and the state store with
// its JSON file, rewritten whole after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "state_watched.h"

namespace state {

inline constexpr std::size_t MAX_RECENT = 50;

// <home>/.bramblestow; the home directory is looked up once (HOME where set,
// else the account's home; on Windows USERPROFILE, else the profile folder).
const std::string& STATE_DIR();
std::string STATE_FILE();
// Tests point the store at a temporary home; takes effect for later stores.
void set_home_for_testing(const std::string& home);

std::string norm(std::string_view path);           // path key, native rules
std::string absolute_form(std::string_view path);  // native rules, case kept

enum class LoadOutcome { missing, loaded, broken };

class AppState {
public:
    AppState();                                // STATE_DIR()
    explicit AppState(std::string state_dir);  // another directory (tests, benchmarks)
    // The defaults only, for an owner that must call load() at its own moment.
    struct Unloaded {};
    explicit AppState(Unloaded);

    const WatchedMap& watched() const { return watched_; }
    const std::vector<std::string>& recent() const { return recent_; }
    const std::vector<std::string>& roots() const { return roots_; }
    const PathList& watching() const { return watching_; }
    const std::string& theme() const { return theme_; }
    const std::string& vlc_path() const { return vlc_path_; }

    // Every change below saves once, unless it says otherwise.
    bool is_watched(std::string_view path) const;
    bool is_watched_key(std::string_view key) const { return watched_.contains(key); }
    void mark_watched(std::string_view path);
    void clear_watched(std::string_view path);
    // Sets or clears one flag by path key without saving (a whole folder's
    // marking saves once at its end); false when the flag was so already.
    bool set_watched_key(std::string_view key, bool watched);
    void add_recent(std::string_view path);
    void clear_recent();
    bool add_root(std::string_view path);  // false when present already (nothing saved)
    void remove_root(std::string_view path);
    bool is_watching(std::string_view path) const;
    // The path keys of the watching list, kept up to date with it.
    const std::unordered_set<std::string>& watching_keys() const;
    void add_watching(std::string_view path);
    void remove_watching(std::string_view path);
    void clear_watching();
    void set_theme(std::string theme);
    void set_vlc_path(std::string path);

    enum class List { recent, roots, watching };
    // A list as another computer's history made it, without a save (the caller saves once).
    void replace_list(List list, std::vector<std::string> items) {
        set_list_for_testing(list, std::move(items));
    }
    // Test and benchmark fixtures: a list exactly as given (repeats, any form), without a save.
    void set_list_for_testing(List list, std::vector<std::string> items);

    void load();
    // Writes the whole state; false when the operating system refused a step
    // (the previous file then stays intact). Callers may ignore it, and
    // every later change tries again.
    bool save();
    // Why the last save failed (the system's description, naming the path),
    // or nothing when it succeeded or none was tried yet.
    const std::optional<std::string>& last_save_error() const { return save_error_; }
    // Told the outcome of every save, as last_save_error() gives it, at once.
    using SaveListener = std::function<void(const std::optional<std::string>&)>;
    void on_saved(SaveListener listener) { save_listener_ = std::move(listener); }

    const std::string& state_dir() const { return dir_; }
    std::string state_file() const;
    LoadOutcome load_outcome() const { return outcome_; }

private:
    void reset_to_defaults();
    std::optional<std::string> attempt_save();
    void update_watched_text();
    std::optional<std::string> keep_broken_file();
    bool watching_cache_valid() const;

    std::string dir_;
    LoadOutcome outcome_ = LoadOutcome::missing;
    // The file (unusable, or holding what the fields could not take) is set
    // aside before the first save replaces it.
    bool keep_broken_ = false;
    std::optional<std::string> save_error_;
    SaveListener save_listener_;

    WatchedMap watched_;
    std::vector<std::string> recent_;
    std::vector<std::string> roots_;
    std::string theme_ = "light";
    std::string vlc_path_;
    PathList watching_;

    // Path keys of `watching_`, valid while the list keeps watching_version_
    // and, when some entry is relative (a hand-edited file), while the
    // working directory is watching_cwd_.
    mutable std::uint64_t watching_version_ = 0;  // 0: nothing built yet
    mutable std::unordered_set<std::string> watching_keys_;
    mutable bool watching_relative_ = false;
    mutable std::string watching_cwd_;

    // The watched entries as written, kept between saves so that a save
    // after an append or a change elsewhere escapes no old entry again:
    // pieces of the loaded file's own text of them (which lies in the base
    // of the map it was loaded into, between base_from_ and base_to_), and
    // of watched_text_ for the rest.
    struct Piece {
        bool in_base;
        std::size_t off, len;
    };
    void add_own_piece(std::size_t from);
    std::vector<Piece> pieces_;
    const char* base_data_ = nullptr;  // the base the file's text lies in
    std::size_t base_from_ = 0, base_to_ = 0;
    std::string watched_text_;
    std::uint64_t watched_generation_ = 0;  // 0: nothing built yet
    std::size_t watched_count_ = 0;         // keys written
    std::size_t watched_slot_ = 0;          // the slot after the last key written
};

// The exact bytes save() writes; newline is "\n", or "\r\n" on Windows.
std::string to_json(const AppState& s, std::string_view newline);

}  // namespace state
