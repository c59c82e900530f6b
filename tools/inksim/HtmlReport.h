// The report as one self-contained HTML page, for a ticket: a run's (or the
// demo's runs') starts, frames, eMMC and console, or a campaign's cuts. No
// network, no file beside it; the pictures are PNG data URIs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/Starts.h"

namespace inksim {

// The page's title is `head.name`, else "inksim COMMAND"; it names the tool
// and when it began. `summary`: lines the text report adds after the runs
// (a power cut's, the demo's folder), shown as they are. The files of a
// board that is not kept are named by their place on the board.
std::string RunsPage(const ReportHead& head, const std::vector<RunRecord>& runs,
                     const std::string& summary = "");

// What a campaign's page shows, filled from the campaign's report in one
// place (CampaignViewOf).
struct CutView {
    std::string id;                  // of its section: "cut-write-17"
    std::string label;               // "write 17", "time 2.5 s"
    double position = 0;             // along the run's writes (or seconds), 0 to 1
    std::string outcome;             // "clean", "violation", "never-came"
    int start = 0;                   // the start the power failed in
    std::string what;                // where the cut fell
    std::string console;             // the console's last line before it
    std::string record;              // the version record right after it
    std::vector<ImageState> images;  // right after the cut, by kind
    int startsToRecover = 0;
    std::string end;                 // "as the uncut run's", or how it differs
    std::vector<std::string> story;  // one line a start
    std::vector<std::string> violations;
    std::string states;  // the crash states it leads to: "S3 lost, S9 alone"
    std::string href;    // the section of its violation (a state's, or its own); empty: none
};

// A crash state with a finding, in a section of its own.
struct StateView {
    std::string id;  // "state-S9"
    std::string label, hash;
    std::string from;       // "the cut at write 17 (3 cuts lead to it)"
    std::string persisted;  // "alone: write 12 persisted, the other unflushed writes lost"
    std::string rebootFlag;
    std::string replay;  // the command line that writes its eMMC
    CutView run;         // from the cut to the end of its recovery
};

struct CampaignView {
    std::string title;  // "field update of PKG, on the device sandbox"
    std::string name;   // --name: the page's title in place of "inksim cuts: TITLE"
    std::string axis;   // what the cuts are placed along
    std::string uncut;  // the uncut run in a line
    std::vector<std::string> uncutViolations;
    std::vector<std::string> kinds;  // of the package, as the images name them
    std::vector<CutView> cuts;
    bool clean = true;
    // What it ran, as its report names it: "Package", "PATH, sha256 ..., N bytes".
    std::vector<std::pair<std::string, std::string>> identity;
    // The campaign's figures, in order: "Crash states", "37 (bounded)".
    std::vector<std::pair<std::string, std::string>> figures;
    std::vector<StateView> states;  // those with findings, the cuts during recovery after
};

CampaignView CampaignViewOf(const CutSetup& setup, const CampaignResult& result);
std::string CampaignPage(const CampaignView& view);

}  // namespace inksim
