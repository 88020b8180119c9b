// A fake V4L2 kernel for tests: nodes in a directory of the test that answer open, ioctl, mmap
// and poll as the kernel's V4L2 documentation says real drivers do (a USB webcam, an analogue
// capture card), with frames the test hands in and faults it chooses.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/v4l2/device_io.h"

namespace tovrek::test {

struct FakeSize {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<v4l2_fract> intervals;  // fastest first, as drivers list them
};

struct FakeFormat {
    uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
    std::string description;
    uint32_t flags = 0;
    std::vector<FakeSize> sizes;
};

struct FakeInput {
    std::string name;
    uint32_t type = V4L2_INPUT_TYPE_CAMERA;
};

struct FakeControl {
    uint32_t id = V4L2_CID_BRIGHTNESS;
    std::string name;
    int32_t minimum = 0;
    int32_t maximum = 255;
    int32_t defaultValue = 128;
    uint32_t flags = 0;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    // V4L2_CTRL_TYPE_MENU: the item names from minimum on; an empty name is a gap (QUERYMENU
    // answers EINVAL for it, as drivers do for items they skip).
    std::vector<std::string> menu;
    // VIDIOC_S_CTRL fails with this errno (EBUSY while the driver holds the control).
    int setError = 0;
};

// An integer control with step 1.
FakeControl IntegerControl(uint32_t id, const std::string &name, int32_t minimum, int32_t maximum,
                           int32_t defaultValue);

struct FakeNodeSpec {
    std::string driver;
    std::string card;
    std::string busInfo;
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    std::vector<FakeFormat> formats;
    // False: VIDIOC_ENUM_FRAMESIZES is not supported (ENOTTY) and the formats take any size
    // between minSize and maxSize (an analogue card); the sizes of `formats` are then unused.
    bool listsSizes = true;
    v4l2_frmsize_discrete minSize{48, 32};
    v4l2_frmsize_discrete maxSize{768, 576};
    bool timePerFrame = true;            // V4L2_CAP_TIMEPERFRAME: S_PARM sets the rate
    v4l2_fract standardInterval{1, 25};  // what G_PARM tells without it (the TV standard)
    std::vector<FakeInput> inputs{FakeInput{"Camera 1", V4L2_INPUT_TYPE_CAMERA}};
    uint32_t initialInput = 0;
    std::vector<FakeControl> controls;
    int enumFormatError = 0;  // VIDIOC_ENUM_FMT fails with this errno
    int streamOnError = 0;    // VIDIOC_STREAMON fails with this errno
};

// A USB webcam: YUYV and MJPEG, several sizes (160x120 in MJPEG only, 1280x720 at 10 frames per
// second in YUYV but 30 in MJPEG), brightness, contrast and saturation.
FakeNodeSpec UsbWebcam(const std::string &card = "USB 2.0 Camera",
                       const std::string &busInfo = "usb-0000:00:14.0-1");
// The metadata node the same webcam registers next to its capture node.
FakeNodeSpec WebcamMetadataNode(const FakeNodeSpec &webcam);
// An analogue capture card with a tuner, a composite and an S-Video input, found on composite.
FakeNodeSpec CaptureCard();

// Open descriptors are real eventfds, so the media layer's streaming thread can poll them; the
// fake makes them readable when a frame is done or the device is unplugged. Any thread.
class FakeV4l2 final : public v4l2::DeviceIo {
public:
    explicit FakeV4l2(std::string directory);
    ~FakeV4l2();

    const std::string &Directory() const { return directory; }
    // Creates the node file `name` ("video0") in the directory.
    void AddNode(const std::string &name, FakeNodeSpec blueprint);
    // Removes the node file; descriptors still open answer ENODEV and poll POLLERR | POLLHUP.
    void Unplug(const std::string &name);
    // Fills the oldest queued buffer of the streaming node with the bytes (truncated to the
    // buffer) and marks it done, as the driver does when a frame arrives; with `error`, the
    // buffer is done with V4L2_BUF_FLAG_ERROR. False when no buffer is queued.
    bool DeliverFrame(const std::string &name, const std::vector<uint8_t> &bytes,
                      bool error = false);

    // The value VIDIOC_G_CTRL answers for a control of the node.
    int32_t ControlValue(const std::string &name, uint32_t id);
    v4l2_pix_format CurrentFormat(const std::string &name);
    v4l2_fract CurrentInterval(const std::string &name);
    uint32_t CurrentInput(const std::string &name);
    bool Streaming(const std::string &name);
    // Buffers allocated by REQBUFS and still held, and how many are mmapped.
    size_t AllocatedBuffers(const std::string &name);
    size_t MappedBuffers(const std::string &name);
    // Frames done and not yet dequeued.
    size_t DoneFrames(const std::string &name);
    size_t OpenDescriptors();
    // Every open: the path and whether O_NONBLOCK was given.
    std::vector<std::pair<std::string, bool>> Opens();

    // --- DeviceIo
    int Open(const std::string &path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void *argument) override;
    void *Mmap(size_t length, int protection, int flags, int fd, off_t offset) override;
    int Munmap(void *address, size_t length) override;
    int Poll(pollfd *descriptors, nfds_t count, int timeoutMilliseconds) override;

private:
    enum class BufferState { kDequeued, kQueued, kDone };
    struct Buffer {
        std::vector<uint8_t> memory;
        BufferState state = BufferState::kDequeued;
        uint32_t bytesUsed = 0;
        bool error = false;
        bool mapped = false;
    };
    struct Node {
        FakeNodeSpec blueprint;
        bool present = true;
        v4l2_pix_format format{};
        v4l2_fract interval{};
        uint32_t input = 0;
        std::map<uint32_t, int32_t> controlValues;
        int owner = -1;  // the descriptor whose buffers these are (one streaming user at a time)
        std::vector<Buffer> buffers;
        std::deque<uint32_t> queued;
        std::deque<uint32_t> done;
        bool streaming = false;
        uint32_t sequence = 0;
    };

    Node *NodeOf(int fd);  // under lock; null for a descriptor that is not ours
    Node &Named(const std::string &name);
    // One ioctl of a present node: the request's own method below; 0 or the errno.
    int Handle(Node &node, int fd, unsigned long request, void *argument);
    static bool CapturesVideo(const Node &node);
    int QueryCapability(Node &node, void *argument);
    int EnumerateFormat(Node &node, void *argument);
    int EnumerateFrameSizes(Node &node, void *argument);
    int EnumerateFrameIntervals(Node &node, void *argument);
    int EnumerateInput(Node &node, void *argument);
    int GetInput(Node &node, void *argument);
    int SetInput(Node &node, void *argument);
    int QueryControl(Node &node, void *argument);
    int QueryMenu(Node &node, void *argument);
    int SetControl(Node &node, void *argument);
    int GetControl(Node &node, void *argument);
    int RequestBuffers(Node &node, int fd, void *argument);
    int DequeueBuffer(Node &node, int fd, void *argument);
    int GetFormat(Node &node, void *argument);
    int TryFormat(Node &node, void *argument);
    int SetFormat(Node &node, void *argument);
    int GetParameters(Node &node, void *argument);
    int SetParameters(Node &node, void *argument);
    static int CheckBuffer(const Node &node, int fd, const v4l2_buffer *buffer);
    int QueryBuffer(Node &node, int fd, void *argument);
    int QueueBuffer(Node &node, int fd, void *argument);
    static int CheckStream(const Node &node, int fd, const void *argument);
    int StreamOn(Node &node, int fd, void *argument);
    int StreamOff(Node &node, int fd, void *argument);
    void Adjust(const Node &node, v4l2_pix_format *format) const;
    void Signal(int fd);
    void Drain(int fd);
    void FreeBuffers(Node &node);
    short Events(const Node &node, int fd) const;

    std::string directory;
    std::mutex lock;                    // guards everything below
    std::map<std::string, Node> nodes;  // by path
    std::map<int, std::string> descriptors;
    std::vector<std::pair<std::string, bool>> opens;
};

// Frames of known colours: a picture in four quadrants, top-left white, top-right red,
// bottom-left green, bottom-right blue.
struct Bgr {
    int blue;
    int green;
    int red;
};
extern const Bgr kQuadrantColours[4];  // top-left, top-right, bottom-left, bottom-right
std::vector<uint8_t> QuadrantsYuyv(uint32_t width, uint32_t height);
std::vector<uint8_t> QuadrantsJpeg(uint32_t width, uint32_t height);

// A baseline JPEG, as a webcam's MJPEG frame, of width x height pixels of 3 bytes: in red,
// green, blue order with the top row first, or (bottomUpBgr) in blue, green, red order with the
// bottom row first, as a frame callback gets them.
std::vector<uint8_t> EncodeJpeg(const uint8_t *pixels, uint32_t width, uint32_t height,
                                bool bottomUpBgr, int quality);

}  // namespace tovrek::test
