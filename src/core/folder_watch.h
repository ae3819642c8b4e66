// What the folder watcher tells the folder counts: which folders report
// every change of their own entries as an event. A count of a folder that is
// not covered is checked against the disk before it is trusted.
#pragma once

#include <string>

namespace library {

class WatchCoverage {
public:
    virtual ~WatchCoverage() = default;
    // True while every change to the folder's own entries (added, removed,
    // renamed) reaches the window as an event.
    virtual bool covers(const std::string& folder) const = 0;
};

}  // namespace library
