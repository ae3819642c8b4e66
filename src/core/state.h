// The application's memory between runs: path keys and the state store with
// its JSON file, rewritten whole after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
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

class StateWriter;
namespace json {
struct StateData;
}

class AppState {
public:
    AppState();                                // STATE_DIR()
    explicit AppState(std::string state_dir);  // another directory (tests, benchmarks)
    // The defaults only, for an owner that must call load() at its own moment.
    struct Unloaded {};
    explicit AppState(Unloaded);
    // Saves asked for are written first. A copy writes its own at once.
    ~AppState();
    AppState(const AppState&) = default;
    AppState(AppState&&) noexcept = default;
    AppState& operator=(const AppState&) = default;
    AppState& operator=(AppState&&) noexcept = default;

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
    // A state file read and parsed, not taken in yet: the part of a load
    // that touches the disk, for any thread.
    struct Loaded {
        LoadOutcome outcome = LoadOutcome::missing;
        bool keep_broken = false;               // set aside before the first save replaces it
        std::shared_ptr<json::StateData> data;  // the fields, when loaded
    };
    static Loaded read(const std::string& state_dir);
    // What load() does once the file is read; saves asked for before must
    // have been written (see wait_for_saves).
    void take(Loaded loaded);

    // Writes the whole state; false when the operating system refused a step
    // (the previous file then stays intact). Callers may ignore it, and
    // every later change tries again. Once saves are written in the
    // background, it only takes the bytes and queues them: true.
    bool save();
    // From now on the saves are written by a thread of the store's own, one
    // after the other in the order they were asked, each with the bytes of
    // the state as it was when asked; the listener hears of each on that
    // thread. For good.
    void write_in_background();
    // That thread, to run the rest of the file's work in the same order (a
    // load); null while saves are written at once.
    StateWriter* writer() const { return saves_.writer.get(); }
    // Returns once every save asked for so far is written and its listener told.
    void wait_for_saves() const;
    // Why the last save written failed (the system's description, naming
    // the path), or nothing when it succeeded or none was written yet.
    std::optional<std::string> last_save_error() const;
    // Told the outcome of every save, as last_save_error() gives it, as soon
    // as it is known; on the writing thread once saves are written in the background.
    using SaveListener = std::function<void(const std::optional<std::string>&)>;
    void on_saved(SaveListener listener);

    const std::string& state_dir() const { return dir_; }
    std::string state_file() const;
    LoadOutcome load_outcome() const { return outcome_; }

private:
    struct SaveJob;
    void reset_to_defaults();
    SaveJob prepare_save();
    // The disk work of a save: on the writer's thread, or the caller's.
    std::optional<std::string> write_save(const SaveJob& job);
    bool finish_save(const SaveJob& job);
    void update_watched_text();
    std::optional<std::string> keep_broken_file();
    bool watching_cache_valid() const;

    // How saves are written, and what the last one gave. First of the
    // members, so that copies and moves find both sides' saves written
    // before the rest is copied.
    struct Saves {
        Saves() = default;
        Saves(const Saves& o);
        Saves(Saves&& o) noexcept;
        Saves& operator=(const Saves& o);
        Saves& operator=(Saves&& o) noexcept;
        ~Saves();
        void flush() const;

        std::unique_ptr<StateWriter> writer;
        mutable std::mutex mutex;  // guards the two below, told on the writer's thread
        std::optional<std::string> error;
        SaveListener listener;
    };
    Saves saves_;

    std::string dir_;
    LoadOutcome outcome_ = LoadOutcome::missing;
    // The file (unusable, or holding what the fields could not take) is set
    // aside before the first save replaces it.
    bool keep_broken_ = false;  // the disk work's, like the file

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
    // of texts of our own for the rest. Those are never changed once made
    // (an append makes another), so that a save still being written in the
    // background can hold them without a copy.
    struct Piece {
        bool in_base;
        std::size_t text;  // in own_texts_, unless in_base
        std::size_t off, len;
    };
    void add_own_piece(std::size_t text, std::size_t from, std::size_t to);
    void add_own_text(std::string text);
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const std::string>> own_texts_;
    const char* base_data_ = nullptr;  // the base the file's text lies in
    std::size_t base_from_ = 0, base_to_ = 0;
    std::uint64_t watched_generation_ = 0;  // 0: nothing built yet
    std::size_t watched_count_ = 0;         // keys written
    std::size_t watched_slot_ = 0;          // the slot after the last key written
};

// The exact bytes save() writes; newline is "\n", or "\r\n" on Windows.
std::string to_json(const AppState& s, std::string_view newline);

}  // namespace state
