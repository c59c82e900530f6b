// The armhf updater on the emulated board (sim/board): a real ARM kernel
// under qemu-system-arm with a real MMC block device, framebuffer and sysfs.
// Each start boots the board; the board's reboot ends it. The frame tap on
// the board keeps the framebuffer at every refresh request, and the panel is
// built from those here with the fake driver's panel model: only the
// rectangle that a request names changes.
#pragma once

#include <cstdio>
#include <map>

#include "host/PanelModel.h"
#include "tools/inksim/Backend.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

class EmulatedBoardBackend : public Reader {
  public:
    // Builds the board once (or finds it in the cache) and lays out its
    // folder. The eMMC's size must be a power of two (the SD controller's
    // rule). `echo` gets each start's console (may be null).
    EmulatedBoardBackend(const Toolchain& toolchain, const BoardOptions& board, FILE* echo,
                         double timeoutSeconds);
    ~EmulatedBoardBackend() override;
    EmulatedBoardBackend(const EmulatedBoardBackend&) = delete;
    EmulatedBoardBackend& operator=(const EmulatedBoardBackend&) = delete;

    static const BackendCapabilities kCapabilities;
    const BackendCapabilities& Capabilities() const override { return kCapabilities; }
    std::string Describe() const override;
    StartResult RunStart(const std::vector<std::string>& args) override;
    fake_eink::Image Panel() const override { return fake_eink::image_of(m_panel); }
    EmmcFiles Emmc() const override { return {m_root + "/emmc.img", {}}; }
    uint64_t EmmcSectors() const override { return m_sectors; }
    std::string Layout() const override;
    std::string Folder() const override { return m_root; }
    std::string ScratchDir() const override { return m_root + "/.inksim"; }
    void PutOnCard(const std::string& file, const std::string& name) const override;
    void LoadImage(const std::string& image) override;
    void SaveImage(const std::string& image) const override;
    void ArmPowerCut(const PowerCutPlan& plan) override;
    // The block server's journal of every start, for crash states.
    bool RecordWrites(bool reads) override;
    std::string WriteRecord() const override { return m_recording ? m_blockLog : ""; }
    int64_t PowerEvents() const override;
    void LoadOverlay(const std::string& base, const std::string& overlay) override;
    void SetRebootFlag(const std::string& value) override;

  private:
    // Time cuts (PowerCut.cpp): 0 when no cut is due in this start.
    double StartTimeLimit() const;
    void AfterCutStart(double seconds, bool cut, StartResult& result);

    std::string StartFolder(int number) const;
    // The start's whole kernel console into the --kernel-log folder.
    void KeepKernelLog(const std::string& start, int number) const;
    std::string Console(const std::string& start) const;
    std::vector<std::string> PanelFrames(const std::string& start);
    // The eMMC as the server serves it, base and overlay, into emmc.img: what
    // inksim's checks read.
    void ShowOverlay() const;

    Toolchain m_toolchain;
    std::string m_root;
    bool m_keep = false;
    std::string m_kernelLog;   // where each start's kernel console is kept; "" not kept
    std::string m_blockLog;    // the block server's journal, every start appended; "" none
    bool m_recording = false;  // the journal is the campaign's record
    bool m_recordReads = true;
    std::string m_base, m_overlay;  // the eMMC served as base and overlay; "" the image
    uint64_t m_sectors = 0;
    FILE* m_echo;
    double m_timeoutSeconds;
    std::map<std::string, std::string> m_built;  // board.env: KERNEL_PACKAGE, ...
    inkflash::host::PanelModel m_panel;
    int m_starts = 0;
    int m_framesKept = 0;
    PowerCutPlan m_cut;
    bool m_cutDone = false;
    double m_secondsUsed = 0;
};

}  // namespace inksim
