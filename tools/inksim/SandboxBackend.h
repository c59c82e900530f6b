// The updater in the device sandbox on a board folder: host builds run
// natively with the fake e-ink driver preloaded, armhf builds under qemu-arm.
#pragma once

#include <cstdio>

#include "Backend.h"
#include "Board.h"
#include "Toolchain.h"

namespace inksim {

class SandboxBackend : public Reader {
  public:
    // Lays out the board. `echo` gets the console of each start as it comes
    // (may be null).
    SandboxBackend(const Toolchain& toolchain, const BoardOptions& board, FILE* echo,
                   double timeoutSeconds);

    std::string Describe() const override;
    StartResult RunStart(const std::vector<std::string>& args) override;
    fake_eink::Image Panel() const override;
    EmmcFiles Emmc() const override;
    uint64_t EmmcSectors() const override { return board_.Sectors(); }
    std::string Layout() const override { return board_.Describe(); }
    std::string Folder() const override { return board_.Root(); }
    std::string ScratchDir() const override { return board_.Root() + "/.inksim"; }
    void PutOnCard(const std::string& file, const std::string& name) const override {
        board_.PutOnCard(file, name);
    }
    void LoadImage(const std::string& image) override { board_.LoadImage(image); }
    void SaveImage(const std::string& image) const override { board_.SaveImage(image); }
    void ArmPowerCut(const PowerCutPlan& plan) override;
    int64_t PowerEvents() const override;

  private:
    // Power cuts (PowerCut.cpp).
    Toolchain StartToolchain() const;
    double StartTimeLimit() const;
    void AfterModelledStart(double seconds, StartResult& result);

    std::vector<std::string> NewFrames();
    int RefreshesSoFar() const;

    Toolchain toolchain_;
    Board board_;
    FILE* echo_;
    double timeoutSeconds_;
    size_t framesSeen_ = 0;
    bool modelled_ = false;  // the power model is preloaded
    PowerCutPlan cut_;
    bool cutDone_ = false;
    double secondsUsed_ = 0;
};

// Requests of the fake driver's log that refresh the panel.
bool IsRefresh(const fake_eink::Request& request);
// "mbr -f /dev/mmcblk0 -s 131072 -w", arguments with blanks or odd bytes quoted.
std::string CommandLine(const ToolCall& call);

}  // namespace inksim
