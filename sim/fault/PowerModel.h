// The eMMC's volatile write cache and one power cut, for real programs: the
// same model as the in-process fault injector (a write stays volatile until a
// flush of its path, a cut puts back what the medium held before), kept in a
// folder so that every process of a start shares it (the updater, and the
// mbr and mkdosfs it starts) and the board's restart can see what was lost.
//
// The folder holds:
//   config   "cache PATH" per modelled device path, "cut-at N" (optional)
//   lock     taken around every change
//   events   the power events (writes and flushes on modelled paths) so far
//   journal  per unflushed write what it overwrote; flushes
//   cut      written once, at the cut: what was cut (see CutRecord)
//   record   with "record" in the config: every write (its bytes) and flush
//            of the run, in order, the reboot flag after each command and at
//            each start (see RecordEntry); replayed to build crash states
//   unmodelled  a line per device write that the model refused to let
//               through unseen (a vectored write, a writable shared mapping,
//               a zeroing or discarding ioctl or fallocate, a copy in the kernel,
//               a stdio stream that the preload could not take over)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault/RecordFile.h"

namespace inkflash::fault::power {

// Environment variable that names the folder for the preloaded model.
constexpr const char* kFolderVariable = "INKFLASH_POWER_MODEL";
// The preload that the program's commands get (of the host's architecture).
constexpr const char* kChildPreloadVariable = "INKFLASH_POWER_MODEL_CHILD_PRELOAD";
// The process that counts as the program: a cut elsewhere ends it too.
constexpr const char* kRootVariable = "INKFLASH_POWER_MODEL_ROOT";
// A process cut by the model ends with this status, as the in-process model.
constexpr int kCutStatus = 86;

struct Config {
    std::vector<std::string> cached;  // device paths whose writes are modelled
    int64_t cutAt = 0;                // the power event that fails; 0: none
    bool record = false;              // keep the record of the run
    bool recordReads = false;         // and the device reads in it
    std::string attribute;            // recorded after every command (the reboot flag)
};

// inksim's mark before each start, with the attribute's value then.
void AppendStartMark(const std::string& folder, const std::string& attribute);

Config ReadConfig(const std::string& folder);
// Lays out the folder afresh: the config, no events, an empty journal.
void Prepare(const std::string& folder, const Config& config);

// What the cut file says.
struct CutRecord {
    int64_t event = 0;
    std::string op;  // "write" or "flush"
    std::string path;
    int64_t position = -1;  // writes only
    int64_t bytes = 0;      // writes only
    std::string program;    // the process's name
    int64_t lost = 0;       // the unflushed writes that went back
};

std::string FormatCut(const CutRecord& cut);
// False when there is no cut file.
bool ReadCut(const std::string& folder, CutRecord& cut);
int64_t EventsSoFar(const std::string& folder);
// The refused writes' lines since the last call, which empties the list.
std::vector<std::string> TakeUnmodelled(const std::string& folder);

// The model's state in one process. Its own file operations are plain libc
// calls; a preloaded caller must let them through unmodelled.
class Model {
  public:
    explicit Model(std::string folder);
    const std::string& Folder() const { return m_folder; }
    const Config& Settings() const { return m_config; }
    bool Caches(const std::string& path) const;

    // Counts a power event; true when the power fails in place of it.
    bool PowerFailsAt(int64_t& event);
    // Before a write of `count` bytes at `position` of `path`.
    void WillWrite(const std::string& path, int64_t position, int64_t count);
    void Flushed(const std::string& path);
    // The power fails: every unflushed write goes back to what the medium
    // held before. Returns the writes put back.
    int64_t LoseCache();
    int64_t Unflushed() const;
    void WriteCut(const CutRecord& cut) const;
    void Record(const RecordEntry& entry) const;
    // A write to a modelled path that the model cannot journal: it was
    // refused, and this says by whom, how and where.
    void Unmodelled(const std::string& program, const std::string& call,
                    const std::string& path) const;

  private:
    std::string m_folder;
    Config m_config;
};

}  // namespace inkflash::fault::power
