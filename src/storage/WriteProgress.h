// What the image writer tells while it writes an image. The screen side draws
// it (the percentages of the file system image, the mismatch box); the writer
// itself draws nothing.
#pragma once

namespace inkflash {

class WriteProgress {
  public:
    virtual ~WriteProgress() = default;
    // An image shown in percentages starts: `chunks` whole chunks, then its rest.
    virtual void Started(int chunks) = 0;
    // Whole chunk `index` (from 0) of the `chunks` of such an image is
    // written and verified.
    virtual void ChunkVerified(int index, int chunks) = 0;
    // What came back from the device is not what was written: the image fails.
    virtual void Mismatch() = 0;
    // The image shown in percentages is written and verified.
    virtual void Done() = 0;
};

// Tells nothing to anyone: the writer's progress until one is given.
class NoWriteProgress : public WriteProgress {
  public:
    void Started(int) override {}
    void ChunkVerified(int, int) override {}
    void Mismatch() override {}
    void Done() override {}
    static NoWriteProgress& Instance() {
        static NoWriteProgress nobody;
        return nobody;
    }
};

}  // namespace inkflash
