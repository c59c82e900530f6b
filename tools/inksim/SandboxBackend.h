// The updater in the device sandbox on a board folder: host builds run
// natively with the fake e-ink driver preloaded, armhf builds under qemu-arm.
#pragma once

#include <cstdio>

#include "tools/inksim/Backend.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

class SandboxBackend : public Reader {
  public:
    // Lays out the board. `echo` gets the console of each start as it comes
    // (may be null).
    SandboxBackend(const Toolchain& toolchain, const BoardOptions& board, FILE* echo,
                   double timeoutSeconds);

    static const BackendCapabilities kCapabilities;
    const BackendCapabilities& Capabilities() const override { return kCapabilities; }
    std::string Describe() const override;
    StartResult RunStart(const std::vector<std::string>& args) override;
    fake_eink::Image Panel() const override;
    EmmcFiles Emmc() const override;
    uint64_t EmmcSectors() const override { return m_board.Sectors(); }
    std::string Layout() const override { return m_board.Describe(); }
    std::string Folder() const override { return m_board.Root(); }
    std::string ScratchDir() const override { return m_board.Root() + "/.inksim"; }
    void PutOnCard(const std::string& file, const std::string& name) const override {
        m_board.PutOnCard(file, name);
    }
    void LoadImage(const std::string& image) override { m_board.LoadImage(image); }
    void SaveImage(const std::string& image) const override { m_board.SaveImage(image); }
    void ArmPowerCut(const PowerCutPlan& plan) override;
    int64_t PowerEvents() const override;
    bool RecordWrites(bool reads) override {
        m_recordWrites = true;
        m_recordReads = reads;
        return true;
    }
    std::string WriteRecord() const override;
    void SetRebootFlag(const std::string& value) override;

  private:
    // Power cuts (PowerCut.cpp).
    Toolchain StartToolchain() const;
    double StartTimeLimit() const;
    void AfterModelledStart(double seconds, StartResult& result);
    void MarkStart();
    void TakeRebootEnding(StartEnding& ending);

    std::vector<std::string> NewFrames();
    std::string ConsoleWithoutMarks(const std::string& raw, StartResult& result) const;
    int RefreshesSoFar() const;

    Toolchain m_toolchain;
    Board m_board;
    FILE* m_echo;
    double m_timeoutSeconds;
    size_t m_framesSeen = 0;
    std::string m_consoleMark;  // the fake driver's console marks carry it
    bool m_modelled = false;    // the power model is preloaded
    bool m_recordWrites = false;
    bool m_recordReads = false;
    PowerCutPlan m_cut;
    bool m_cutDone = false;
    double m_secondsUsed = 0;
};

// Requests of the fake driver's log that refresh the panel.
bool IsRefresh(const fake_eink::Request& request);
// "mbr -f /dev/mmcblk0 -s 131072 -w", arguments with blanks or odd bytes quoted.
std::string CommandLine(const ToolCall& call);

}  // namespace inksim
