/*
 * Lays out a board folder by running make-board during construction, answers path and call-log
 * questions against that folder's root, and undoes the set-up in GiveBack. Whether there is a loop
 * device is read from conf/loop-device inside the folder at each question, so release-board has to
 * run before the folder is removed.
 */
#include "host/Board.h"

#include "common/BoardPaths.h"
#include "host/Error.h"
#include "host/Files.h"

namespace inkflash::host {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string MakeBoardFailure(const std::vector<std::string>& argv, const ProcessResult& r) {
    const std::string output = r.out + r.err;
    return CommandLine(argv) + ": " + r.Describe() + (output.empty() ? "" : "\n") + output;
}

}  // namespace

Board::Board(BoardSetup setup)
    : m_setup(std::move(setup)),
      m_root(m_setup.folder.empty() ? TempFolder(m_setup.temporaryName) : m_setup.folder) {
    std::vector<std::string> argv = {m_setup.makeBoard, m_root};
    argv.insert(argv.end(), m_setup.options.begin(), m_setup.options.end());
    const ProcessResult made = RunProcess(argv, m_setup.process);
    if (!made.Succeeded()) {
        // The destructor does not run for an object whose constructor throws, so whatever
        // make-board left behind is given back here.
        GiveBack();
        throw Error(MakeBoardFailure(argv, made));
    }
}

Board::~Board() {
    GiveBack();
}

void Board::GiveBack() {
    if (m_givenBack) return;
    // Set before the work starts, so the destructor does nothing after an explicit call, even one
    // that did not get to its end.
    m_givenBack = true;
    if (IsLoop()) {
        // Even when a stop was asked for: the loop device must not be left behind.
        ProcessOptions options = m_setup.process;
        options.stopRequested = nullptr;
        const ProcessResult r = RunProcess({m_setup.releaseBoard, m_root}, options);
        if (!r.Succeeded() && m_setup.onGiveBackFailure) m_setup.onGiveBackFailure(m_root, r);
    }
    if (!m_setup.keep) RemoveTree(m_root);
}

bool Board::IsLoop() const {
    return Exists(m_root + "/conf/loop-device");
}

std::string Board::LoopDevice() const {
    if (!IsLoop()) return "";
    std::string device = ReadFile(m_root + "/conf/loop-device");
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    return device;
}

std::string Board::Path(std::string_view devicePath) const {
    for (std::string_view tree : {"/dev/", "/sys/", "/mnt/"}) {
        if (StartsWith(devicePath, tree)) return m_root + std::string(devicePath);
    }
    while (StartsWith(devicePath, "/")) devicePath.remove_prefix(1);
    // With the leading slashes gone, "/log/calls" and "log/calls" both become ROOT/log/calls.
    return m_root + "/" + std::string(devicePath);
}

std::string Board::CardPath(std::string_view name) const {
    return m_root + kCardFolder + std::string(name);
}

std::vector<Call> Board::Calls() const {
    return ReadCallLog(m_root + "/log/calls");
}

}  // namespace inkflash::host
