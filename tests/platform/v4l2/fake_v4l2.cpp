// The fake V4L2 kernel: node answers recorded from the kernel's V4L2 uAPI documentation
// (QUERYCAP, format, size and interval enumeration, TRY/S_FMT adjusting to the nearest mode,
// inputs, controls with NEXT_CTRL, the videobuf2 buffer queue, poll) and test frames.
#include "tests/platform/v4l2/fake_v4l2.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <jpeglib.h>

namespace tovrek::test {

namespace {

// Imitates V4L2 capture nodes in memory, so camera code can run without hardware. AddNode
// registers a node by path, Open gives out an eventfd as its descriptor, and Ioctl finds the node
// and passes the request to Handle. A frame travels through indexes: RequestBuffers allocates,
// QueueBuffer appends to queued, DeliverFrame fills the oldest and moves it to done, DequeueBuffer
// returns it. The descriptor that allocated the buffers owns them and the stream. Entry points
// take the lock; the helpers behind them expect it held. The rest draws four-coloured test
// pictures.
constexpr size_t kPage = 4096;

// Clears the field, then copies at most size - 1 bytes, so the text is cut rather than left
// without a NUL: a 16-byte field keeps 15 characters. The size must be at least 1, or the
// subtraction wraps.
void CopyText(uint8_t *field, size_t size, const std::string &text) {
    std::memset(field, 0, size);
    text.copy(reinterpret_cast<char *>(field), std::min(text.size(), size - 1));
}

// Rounds up to whole pages: 1 gives 4096, 38400 gives 40960, and 614400, already 150 pages, stays
// as it is. QueryBuffer and Mmap must both use it, or the offsets of one would not be found by the
// other.
size_t PageAligned(size_t bytes) {
    return (bytes + kPage - 1) / kPage * kPage;
}

// Subtracts the smaller from the larger, because the unsigned 320 - 640 would wrap to 4294966976
// and look like the farthest size.
uint32_t Distance(uint32_t a, uint32_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

FakeControl IntegerControl(uint32_t id, const std::string &name, int32_t minimum,
                           int32_t maximum, int32_t defaultValue) {
    FakeControl control;
    control.id = id;
    control.name = name;
    control.minimum = minimum;
    control.maximum = maximum;
    control.defaultValue = defaultValue;
    return control;
}

FakeNodeSpec UsbWebcam(const std::string &card, const std::string &busInfo) {
    FakeNodeSpec blueprint;
    blueprint.driver = "uvcvideo";
    blueprint.card = card;
    blueprint.busInfo = busInfo;
    const v4l2_fract fps30{1, 30}, fps15{1, 15}, fps10{1, 10}, fps5{1, 5};
    // Order matters: AddNode starts the node with the first format, its first size and that size's
    // first interval, here YUYV 640 by 480 at 1/30 of a second. Enumeration returns the lists in
    // this order too, unsorted by size.
    FakeFormat yuyv{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0,
                    {{640, 480, {fps30, fps15}},
                     {320, 240, {fps30, fps15}},
                     {1280, 720, {fps10, fps5}}}};
    FakeFormat mjpeg{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED,
                     {{640, 480, {fps30, fps15}},
                      {1280, 720, {fps30, fps15}},
                      {160, 120, {fps30, fps15}}}};
    blueprint.formats = {yuyv, mjpeg};
    blueprint.controls = {IntegerControl(V4L2_CID_BRIGHTNESS, "Brightness", -64, 64, 0),
                          IntegerControl(V4L2_CID_CONTRAST, "Contrast", 0, 64, 32),
                          IntegerControl(V4L2_CID_SATURATION, "Saturation", 0, 128, 64)};
    FakeControl autoWhite = IntegerControl(V4L2_CID_AUTO_WHITE_BALANCE,
                                           "White Balance, Automatic", 0, 1, 1);
    autoWhite.type = V4L2_CTRL_TYPE_BOOLEAN;
    FakeControl powerLine = IntegerControl(V4L2_CID_POWER_LINE_FREQUENCY,
                                           "Power Line Frequency", 0, 2, 1);
    powerLine.type = V4L2_CTRL_TYPE_MENU;
    // One name for each value from the minimum 0 to the maximum 2; QueryMenu takes the index less
    // the minimum as the position here.
    powerLine.menu = {"Disabled", "50 Hz", "60 Hz"};
    blueprint.controls.push_back(autoWhite);
    blueprint.controls.push_back(powerLine);
    return blueprint;
}

FakeNodeSpec WebcamMetadataNode(const FakeNodeSpec &webcam) {
    // The copy keeps driver, card and bus info, so both nodes look like parts of one device.
    // Without the video capture bit, CapturesVideo is false and the format, parameter and buffer
    // requests answer EINVAL.
    FakeNodeSpec blueprint = webcam;
    blueprint.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    blueprint.formats.clear();
    blueprint.controls.clear();
    return blueprint;
}

FakeNodeSpec CaptureCard() {
    FakeNodeSpec blueprint;
    blueprint.driver = "bttv";
    blueprint.card = "BT878 video (Hauppauge (bt878))";
    blueprint.busInfo = "PCI:0000:05:00.0";
    blueprint.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_TUNER | V4L2_CAP_READWRITE |
                      V4L2_CAP_STREAMING;
    blueprint.formats = {{V4L2_PIX_FMT_YUYV, "YUV 4:2:2 (YUYV)", 0, {}},
                    {V4L2_PIX_FMT_BGR24, "24 bpp RGB, le", 0, {}}};
    // Without listed sizes, the size and interval enumerations answer ENOTTY and Adjust clamps a
    // request into the card's range; without timePerFrame, setting the interval answers ENOTTY too
    // and reading it gives the standard's.
    blueprint.listsSizes = false;
    blueprint.timePerFrame = false;
    blueprint.inputs = {{"Television", V4L2_INPUT_TYPE_TUNER},
                   {"Composite1", V4L2_INPUT_TYPE_CAMERA},
                   {"S-Video", V4L2_INPUT_TYPE_CAMERA}};
    blueprint.initialInput = 1;
    blueprint.controls = {IntegerControl(V4L2_CID_BRIGHTNESS, "Brightness", 0, 65535, 32768),
                          IntegerControl(V4L2_CID_HUE, "Hue", 0, 65535, 32768)};
    return blueprint;
}

FakeV4l2::FakeV4l2(std::string root) : directory(std::move(root)) {}

FakeV4l2::~FakeV4l2() {
    for (const auto &[fd, path] : descriptors) {
        ::close(fd);
    }
}

void FakeV4l2::AddNode(const std::string &name, FakeNodeSpec blueprint) {
    const std::string path = directory + "/" + name;
    // Leaves a real one-byte file at the path, which a directory listing shows and Unplug removes;
    // Open itself looks only in nodes.
    std::ofstream(path).put('\0');
    std::lock_guard<std::mutex> guard(lock);
    Node node;
    node.format.pixelformat =
        blueprint.formats.empty() ? V4L2_PIX_FMT_YUYV : blueprint.formats.front().pixelFormat;
    if (blueprint.listsSizes && !blueprint.formats.empty() && !blueprint.formats.front().sizes.empty()) {
        const FakeSize &size = blueprint.formats.front().sizes.front();
        node.format.width = size.width;
        node.format.height = size.height;
        node.interval = size.intervals.empty() ? v4l2_fract{1, 30} : size.intervals.front();
    } else {
        // Where no size is listed, the node asks for 640 by 480, which Adjust below clamps into
        // its range.
        node.format.width = 640;
        node.format.height = 480;
        node.interval = blueprint.standardInterval;
    }
    node.input = blueprint.initialInput;
    for (const FakeControl &control : blueprint.controls) {
        node.controlValues[control.id] = control.defaultValue;
    }
    node.blueprint = std::move(blueprint);
    // Must follow the move above, because Adjust reads node.blueprint; it derives the line and
    // image sizes that RequestBuffers allocates by.
    Adjust(node, &node.format);
    nodes[path] = std::move(node);
}

void FakeV4l2::Unplug(const std::string &name) {
    const std::string path = directory + "/" + name;
    std::remove(path.c_str());
    std::lock_guard<std::mutex> guard(lock);
    // The node stays in the map, only marked absent: descriptors still open on it find it and get
    // ENODEV from Ioctl, or error and hang-up from Poll.
    Named(name).present = false;
    // Every descriptor of the node is signalled, not just the owner, so that a Poll asleep on any
    // of them wakes and sees the loss.
    for (const auto &[fd, nodePath] : descriptors) {
        if (nodePath == path) {
            Signal(fd);
        }
    }
}

bool FakeV4l2::DeliverFrame(const std::string &name, const std::vector<uint8_t> &bytes,
                            bool error) {
    std::lock_guard<std::mutex> guard(lock);
    Node &node = Named(name);
    // A frame with nowhere to go is dropped and reported as false, as when the application has not
    // queued a buffer back in time.
    if (!node.present || !node.streaming || node.queued.empty()) {
        return false;
    }
    uint32_t index = node.queued.front();
    node.queued.pop_front();
    Buffer &buffer = node.buffers[index];
    // A frame longer than the buffer is cut. A shorter one leaves old bytes behind it, so readers
    // must stop at bytesUsed.
    size_t length = std::min(bytes.size(), buffer.memory.size());
    std::memcpy(buffer.memory.data(), bytes.data(), length);
    buffer.bytesUsed = static_cast<uint32_t>(length);
    buffer.error = error;
    buffer.state = BufferState::kDone;
    node.done.push_back(index);
    // Signalled after the index is in done; the sleeper's second look needs the lock held here, so
    // it finds the frame.
    Signal(node.owner);
    return true;
}

int32_t FakeV4l2::ControlValue(const std::string &name, uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).controlValues[id];
}

v4l2_pix_format FakeV4l2::CurrentFormat(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).format;
}

v4l2_fract FakeV4l2::CurrentInterval(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).interval;
}

uint32_t FakeV4l2::CurrentInput(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).input;
}

bool FakeV4l2::Streaming(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).streaming;
}

size_t FakeV4l2::AllocatedBuffers(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).buffers.size();
}

size_t FakeV4l2::MappedBuffers(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    const Node &node = Named(name);
    return static_cast<size_t>(std::count_if(node.buffers.begin(), node.buffers.end(),
                                             [](const Buffer &buffer) { return buffer.mapped; }));
}

size_t FakeV4l2::DoneFrames(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    return Named(name).done.size();
}

size_t FakeV4l2::OpenDescriptors() {
    std::lock_guard<std::mutex> guard(lock);
    return descriptors.size();
}

std::vector<std::pair<std::string, bool>> FakeV4l2::Opens() {
    std::lock_guard<std::mutex> guard(lock);
    return opens;
}

FakeV4l2::Node *FakeV4l2::NodeOf(int fd) {
    auto found = descriptors.find(fd);
    if (found == descriptors.end()) {
        // Null means a descriptor not opened here or closed already. Otherwise the lookup below
        // succeeds, since Unplug leaves the node in nodes.
        return nullptr;
    }
    return &nodes.at(found->second);
}

FakeV4l2::Node &FakeV4l2::Named(const std::string &name) {
    // A name that was not added makes at() throw, which fails a test with a misspelt node name.
    return nodes.at(directory + "/" + name);
}

void FakeV4l2::Signal(int fd) {
    if (fd >= 0) {
        // Adds 1 to the eventfd's counter, which keeps it readable until Drain. A negative
        // descriptor means no owner and is ignored.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof(one));
    }
}

void FakeV4l2::Drain(int fd) {
    // One read returns the whole counter and resets it to 0, however many signals came. The
    // descriptor is non-blocking, so with nothing signalled the read fails at once instead of
    // hanging with the lock held.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = ::read(fd, &count, sizeof(count));
}

void FakeV4l2::FreeBuffers(Node &node) {
    node.streaming = false;
    node.buffers.clear();
    node.queued.clear();
    node.done.clear();
    // Draining needs the owner's descriptor, so it comes before owner is reset; it stops dropped
    // frames from waking a later Poll.
    if (node.owner >= 0) {
        Drain(node.owner);
    }
    node.owner = -1;
}

// What TRY_FMT and S_FMT make of a request: an unknown format becomes the first one, the size
// the nearest the format has (or the size clamped into the card's range).
void FakeV4l2::Adjust(const Node &node, v4l2_pix_format *format) const {
    const FakeFormat *chosen = nullptr;
    for (const FakeFormat &offered : node.blueprint.formats) {
        if (offered.pixelFormat == format->pixelformat) {
            chosen = &offered;
        }
    }
    // No match leaves chosen null until here; it stays null for a node without formats, which
    // keeps the requested pixel format and takes the clamping branch below.
    if (chosen == nullptr && !node.blueprint.formats.empty()) {
        chosen = &node.blueprint.formats.front();
    }
    if (chosen != nullptr) {
        format->pixelformat = chosen->pixelFormat;
    }
    if (node.blueprint.listsSizes && chosen != nullptr && !chosen->sizes.empty()) {
        const FakeSize *nearest = &chosen->sizes.front();
        for (const FakeSize &size : chosen->sizes) {
            // The distance is the sum of both differences. A request for 600 by 400 lies 120 from
            // 640x480, 440 from 320x240 and 1000 from 1280x720, so 640x480 wins. On a tie the size
            // listed first stays.
            if (Distance(size.width, format->width) + Distance(size.height, format->height) <
                Distance(nearest->width, format->width) +
                    Distance(nearest->height, format->height)) {
                nearest = &size;
            }
        }
        format->width = nearest->width;
        format->height = nearest->height;
    } else {
        format->width = std::clamp(format->width, node.blueprint.minSize.width, node.blueprint.maxSize.width);
        format->height =
            std::clamp(format->height, node.blueprint.minSize.height, node.blueprint.maxSize.height);
    }
    format->field = V4L2_FIELD_NONE;
    format->colorspace = V4L2_COLORSPACE_SRGB;
    switch (format->pixelformat) {
        case V4L2_PIX_FMT_BGR24:
            format->bytesperline = format->width * 3;
            format->sizeimage = format->bytesperline * format->height;
            break;
        case V4L2_PIX_FMT_MJPEG:
            format->bytesperline = 0;  // compressed
            // Room for a compressed picture, not its length: 640 by 480 gives 614400 bytes.
            // RequestBuffers allocates this much, and DeliverFrame cuts what does not fit.
            format->sizeimage = format->width * format->height * 2;
            break;
        default:
            format->bytesperline = format->width * 2;
            format->sizeimage = format->bytesperline * format->height;
            break;
    }
}

short FakeV4l2::Events(const Node &node, int fd) const {
    if (!node.present) {
        return POLLERR | POLLHUP | POLLPRI;
    }
    // Only the owner of a running stream can wait for frames; for another descriptor, or before
    // streaming, a poll reports an error at once instead of sleeping.
    if (!node.streaming || node.owner != fd) {
        return POLLERR;
    }
    return node.done.empty() ? 0 : (POLLIN | POLLRDNORM);
}

int FakeV4l2::Open(const std::string &path, int flags) {
    std::lock_guard<std::mutex> guard(lock);
    // Recorded before the lookup, so failed attempts show up in Opens as well, each with whether
    // it asked for non-blocking mode.
    opens.push_back({path, (flags & O_NONBLOCK) != 0});
    auto found = nodes.find(path);
    if (found == nodes.end() || !found->second.present) {
        errno = ENOENT;
        return -1;
    }
    // An eventfd is a genuine descriptor that ::poll can wait on. It is non-blocking whatever the
    // flags say, which Drain relies on.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    descriptors[fd] = path;
    return fd;
}

int FakeV4l2::Close(int fd) {
    std::lock_guard<std::mutex> guard(lock);
    Node *node = NodeOf(fd);
    if (node == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Closing the owner ends the stream as well; closing another descriptor leaves it running.
    // This comes before ::close, because Drain still reads from the descriptor.
    if (node->owner == fd) {
        FreeBuffers(*node);
    }
    descriptors.erase(fd);
    return ::close(fd);
}

int FakeV4l2::Ioctl(int fd, unsigned long request, void *argument) {
    std::lock_guard<std::mutex> guard(lock);
    Node *node = NodeOf(fd);
    if (node == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!node->present) {
        errno = ENODEV;
        return -1;
    }
    // The handlers return a positive errno or 0, and here it turns into the -1 and errno that an
    // ioctl caller expects. The lock is held throughout, so one request is finished before another
    // begins.
    int error = Handle(*node, fd, request, argument);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

bool FakeV4l2::CapturesVideo(const Node &node) {
    return (node.blueprint.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

// VIDIOC_G_FMT.
int FakeV4l2::GetFormat(Node &node, void *argument) {
    auto *format = static_cast<v4l2_format *>(argument);
    if (!CapturesVideo(node) || format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return EINVAL;
    }
    format->fmt.pix = node.format;
    return 0;
}

// VIDIOC_TRY_FMT: the format the node would take instead of the one asked for.
int FakeV4l2::TryFormat(Node &node, void *argument) {
    auto *format = static_cast<v4l2_format *>(argument);
    if (!CapturesVideo(node) || format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return EINVAL;
    }
    Adjust(node, &format->fmt.pix);
    return 0;
}

// VIDIOC_S_FMT: takes what VIDIOC_TRY_FMT answers.
int FakeV4l2::SetFormat(Node &node, void *argument) {
    // The caller's structure is already adjusted when EBUSY is returned below; the node's own
    // format stays, so the buffers keep matching its sizeimage.
    const int tried = TryFormat(node, argument);
    if (tried != 0) {
        return tried;
    }
    if (!node.buffers.empty()) {
        return EBUSY;  // videobuf2: the queue is busy while buffers exist
    }
    node.format = static_cast<v4l2_format *>(argument)->fmt.pix;
    return 0;
}

// VIDIOC_G_PARM: the frame interval, or the standard's when the node cannot set one.
int FakeV4l2::GetParameters(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *parameters = static_cast<v4l2_streamparm *>(argument);
    if (!CapturesVideo(node) || parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return EINVAL;
    }
    std::memset(&parameters->parm, 0, sizeof(parameters->parm));
    parameters->parm.capture.capability = blueprint.timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
    parameters->parm.capture.timeperframe =
        blueprint.timePerFrame ? node.interval : blueprint.standardInterval;
    return 0;
}

// VIDIOC_S_PARM: the nearest interval the current mode has, answered as VIDIOC_G_PARM does.
int FakeV4l2::SetParameters(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *parameters = static_cast<v4l2_streamparm *>(argument);
    if (!CapturesVideo(node) || parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return EINVAL;
    }
    if (!blueprint.timePerFrame) {
        return ENOTTY;
    }
    if (!node.buffers.empty()) {
        return EBUSY;
    }
    const v4l2_fract wanted = parameters->parm.capture.timeperframe;
    for (const FakeFormat &format : blueprint.formats) {
        for (const FakeSize &size : format.sizes) {
            // Only the entry of the current format and size counts, and one without intervals is
            // passed over because front() needs an element. With no match the node keeps its
            // interval.
            if (format.pixelFormat != node.format.pixelformat || size.width != node.format.width ||
                size.height != node.format.height || size.intervals.empty()) {
                continue;
            }
            auto seconds = [](const v4l2_fract &f) {
                // A zero denominator counts as a huge interval instead of dividing by zero, so
                // such a request picks the longest interval listed.
                return f.denominator == 0 ? 1e9 : double(f.numerator) / f.denominator;
            };
            v4l2_fract best = size.intervals.front();
            for (const v4l2_fract &candidate : size.intervals) {
                // Compared in seconds: for 1/25 among 1/30 and 1/15 the differences are about
                // 0.007 and 0.027, so 1/30 is taken.
                if (std::abs(seconds(candidate) - seconds(wanted)) <
                    std::abs(seconds(best) - seconds(wanted))) {
                    best = candidate;
                }
            }
            node.interval = best;
        }
    }
    return GetParameters(node, argument);
}

// What VIDIOC_QUERYBUF and VIDIOC_QBUF check: a capture buffer of the node, asked for by the
// descriptor that owns the buffers; 0 or the errno.
int FakeV4l2::CheckBuffer(const Node &node, int fd, const v4l2_buffer *buffer) {
    // Checked before ownership, so a node without buffers answers EINVAL for each index, and EBUSY
    // is left for a second descriptor.
    if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
        buffer->index >= node.buffers.size()) {
        return EINVAL;
    }
    if (node.owner != fd) {
        return EBUSY;
    }
    return 0;
}

// VIDIOC_QUERYBUF: where a buffer is mapped and what state it is in.
int FakeV4l2::QueryBuffer(Node &node, int fd, void *argument) {
    auto *buffer = static_cast<v4l2_buffer *>(argument);
    const int checked = CheckBuffer(node, fd, buffer);
    if (checked != 0) {
        return checked;
    }
    const Buffer &ours = node.buffers[buffer->index];
    buffer->length = static_cast<uint32_t>(ours.memory.size());
    // Not a real file offset but a key that Mmap looks up again: with 614400-byte buffers index 2
    // gives 1228800, with 38400-byte ones index 1 gives 40960.
    buffer->m.offset = static_cast<uint32_t>(buffer->index * PageAligned(ours.memory.size()));
    buffer->flags = (ours.mapped ? V4L2_BUF_FLAG_MAPPED : 0) |
                    (ours.state == BufferState::kQueued ? V4L2_BUF_FLAG_QUEUED : 0) |
                    (ours.state == BufferState::kDone ? V4L2_BUF_FLAG_DONE : 0);
    return 0;
}

// VIDIOC_QBUF: a buffer the application holds goes back to be filled.
int FakeV4l2::QueueBuffer(Node &node, int fd, void *argument) {
    auto *buffer = static_cast<v4l2_buffer *>(argument);
    const int checked = CheckBuffer(node, fd, buffer);
    if (checked != 0) {
        return checked;
    }
    Buffer &ours = node.buffers[buffer->index];
    // Queuing a buffer that is already queued, or holds a captured frame not yet dequeued, is
    // refused, so an index stands at most once in queued and done. Streaming is not required:
    // buffers may be queued beforehand.
    if (ours.state != BufferState::kDequeued) {
        return EINVAL;
    }
    ours.state = BufferState::kQueued;
    node.queued.push_back(buffer->index);
    buffer->flags |= V4L2_BUF_FLAG_QUEUED;
    return 0;
}

// What VIDIOC_STREAMON and VIDIOC_STREAMOFF check: the capture queue, asked for by the
// descriptor that owns the buffers; 0 or the errno.
int FakeV4l2::CheckStream(const Node &node, int fd, const void *argument) {
    if (*static_cast<const int *>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return EINVAL;
    }
    if (node.owner != fd) {
        // No owner means no buffers were requested, which is a wrong call; another owner means the
        // queue is taken.
        return node.owner < 0 ? EINVAL : EBUSY;
    }
    return 0;
}

// VIDIOC_STREAMON, or the error the blueprint gives (buffers already queued stay queued).
int FakeV4l2::StreamOn(Node &node, int fd, void *argument) {
    const int checked = CheckStream(node, fd, argument);
    if (checked != 0) {
        return checked;
    }
    if (node.blueprint.streamOnError != 0) {
        return node.blueprint.streamOnError;
    }
    node.streaming = true;
    return 0;
}

// VIDIOC_STREAMOFF: every buffer goes back to the application, captured or not.
int FakeV4l2::StreamOff(Node &node, int fd, void *argument) {
    const int checked = CheckStream(node, fd, argument);
    if (checked != 0) {
        return checked;
    }
    node.streaming = false;
    node.queued.clear();
    node.done.clear();
    // Frames not yet dequeued are lost, and each buffer has to be queued again before the next
    // stream can fill it. Memory, mappings and ownership stay.
    for (Buffer &buffer : node.buffers) {
        buffer.state = BufferState::kDequeued;
    }
    Drain(fd);
    return 0;
}

// One ioctl of a present node; 0 or the errno.
int FakeV4l2::Handle(Node &node, int fd, unsigned long request, void *argument) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            return QueryCapability(node, argument);
        case VIDIOC_ENUM_FMT:
            return EnumerateFormat(node, argument);
        case VIDIOC_ENUM_FRAMESIZES:
            return EnumerateFrameSizes(node, argument);
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return EnumerateFrameIntervals(node, argument);
        case VIDIOC_G_FMT:
            return GetFormat(node, argument);
        case VIDIOC_TRY_FMT:
            return TryFormat(node, argument);
        case VIDIOC_S_FMT:
            return SetFormat(node, argument);
        case VIDIOC_G_PARM:
            return GetParameters(node, argument);
        case VIDIOC_S_PARM:
            return SetParameters(node, argument);
        case VIDIOC_ENUMINPUT:
            return EnumerateInput(node, argument);
        case VIDIOC_G_INPUT:
            return GetInput(node, argument);
        case VIDIOC_S_INPUT:
            return SetInput(node, argument);
        case VIDIOC_QUERYCTRL:
            return QueryControl(node, argument);
        case VIDIOC_QUERYMENU:
            return QueryMenu(node, argument);
        case VIDIOC_S_CTRL:
            return SetControl(node, argument);
        case VIDIOC_G_CTRL:
            return GetControl(node, argument);
        case VIDIOC_REQBUFS:
            return RequestBuffers(node, fd, argument);
        case VIDIOC_QUERYBUF:
            return QueryBuffer(node, fd, argument);
        case VIDIOC_QBUF:
            return QueueBuffer(node, fd, argument);
        case VIDIOC_DQBUF:
            return DequeueBuffer(node, fd, argument);
        case VIDIOC_STREAMON:
            return StreamOn(node, fd, argument);
        case VIDIOC_STREAMOFF:
            return StreamOff(node, fd, argument);
        default:
            return ENOTTY;
    }
}

// VIDIOC_QUERYCAP: the driver, the card and what the node and its device can do.
int FakeV4l2::QueryCapability(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *capability = static_cast<v4l2_capability *>(argument);
    *capability = {};
    CopyText(capability->driver, sizeof(capability->driver), blueprint.driver);
    CopyText(capability->card, sizeof(capability->card), blueprint.card);
    CopyText(capability->bus_info, sizeof(capability->bus_info), blueprint.busInfo);
    capability->version = (6u << 16) | (1u << 8);
    capability->device_caps = blueprint.deviceCaps;
    // The whole device: every node's capabilities (a webcam has capture and metadata).
    capability->capabilities =
        blueprint.deviceCaps | V4L2_CAP_DEVICE_CAPS |
        (blueprint.driver == "uvcvideo" ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE : 0);
    return 0;
}

// VIDIOC_ENUM_FMT: the pixel formats of a capture node, one index at a time.
int FakeV4l2::EnumerateFormat(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    const bool capture = CapturesVideo(node);
    auto *description = static_cast<v4l2_fmtdesc *>(argument);
    if (blueprint.enumFormatError != 0) {
        return blueprint.enumFormatError;
    }
    if (!capture || description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
        description->index >= blueprint.formats.size()) {
        return EINVAL;
    }
    const FakeFormat &format = blueprint.formats[description->index];
    // Saved because clearing the structure wipes the caller's request, which has to come back with
    // the answer.
    const uint32_t index = description->index;
    const uint32_t type = description->type;
    *description = {};
    description->index = index;
    description->type = type;
    description->flags = format.flags;
    CopyText(description->description, sizeof(description->description), format.description);
    description->pixelformat = format.pixelFormat;
    return 0;
}

// VIDIOC_ENUM_FRAMESIZES: the discrete sizes of a pixel format.
int FakeV4l2::EnumerateFrameSizes(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    if (!blueprint.listsSizes) {
        return ENOTTY;
    }
    auto *size = static_cast<v4l2_frmsizeenum *>(argument);
    for (const FakeFormat &format : blueprint.formats) {
        if (format.pixelFormat == size->pixel_format) {
            // EINVAL at the first index past the list tells the caller that enumeration is over:
            // for the webcam's three sizes that is index 3.
            if (size->index >= format.sizes.size()) {
                return EINVAL;
            }
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete.width = format.sizes[size->index].width;
            size->discrete.height = format.sizes[size->index].height;
            return 0;
        }
    }
    return EINVAL;
}

// VIDIOC_ENUM_FRAMEINTERVALS: the discrete intervals of a format and size.
int FakeV4l2::EnumerateFrameIntervals(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    if (!blueprint.listsSizes) {
        return ENOTTY;
    }
    auto *interval = static_cast<v4l2_frmivalenum *>(argument);
    for (const FakeFormat &format : blueprint.formats) {
        for (const FakeSize &size : format.sizes) {
            // The size must match exactly, unlike in Adjust. For webcam YUYV at 1280 by 720, index
            // 0 gives 1/10, index 1 gives 1/5 and index 2 EINVAL.
            if (format.pixelFormat == interval->pixel_format && size.width == interval->width &&
                size.height == interval->height) {
                if (interval->index >= size.intervals.size()) {
                    return EINVAL;
                }
                interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                interval->discrete = size.intervals[interval->index];
                return 0;
            }
        }
    }
    return EINVAL;
}

// VIDIOC_ENUMINPUT: an input's name and type; a TV card's inputs carry video standards.
int FakeV4l2::EnumerateInput(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *input = static_cast<v4l2_input *>(argument);
    if (input->index >= blueprint.inputs.size()) {
        return EINVAL;
    }
    const uint32_t index = input->index;
    *input = {};
    input->index = index;
    CopyText(input->name, sizeof(input->name), blueprint.inputs[index].name);
    input->type = blueprint.inputs[index].type;
    input->std = blueprint.listsSizes ? 0 : V4L2_STD_ALL;
    input->capabilities = blueprint.listsSizes ? 0 : V4L2_IN_CAP_STD;
    return 0;
}

// VIDIOC_G_INPUT.
int FakeV4l2::GetInput(Node &node, void *argument) {
    *static_cast<int *>(argument) = static_cast<int>(node.input);
    return 0;
}

// VIDIOC_S_INPUT.
int FakeV4l2::SetInput(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    const int input = *static_cast<int *>(argument);
    if (input < 0 || static_cast<size_t>(input) >= blueprint.inputs.size()) {
        return EINVAL;
    }
    node.input = static_cast<uint32_t>(input);
    return 0;
}

// VIDIOC_QUERYCTRL: a control by id, or the next one with V4L2_CTRL_FLAG_NEXT_CTRL.
int FakeV4l2::QueryControl(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *query = static_cast<v4l2_queryctrl *>(argument);
    const bool next = (query->id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
    const uint32_t id = query->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const FakeControl *found = nullptr;
    for (const FakeControl &control : blueprint.controls) {
        // With NEXT_CTRL the smallest id above the given one wins, whatever the order in the
        // blueprint. Starting at 0, a caller walks the webcam from Brightness by rising id to
        // Power Line Frequency, then gets EINVAL.
        if (next ? (control.id > id && (found == nullptr || control.id < found->id))
                 : control.id == id) {
            found = &control;
        }
    }
    if (found == nullptr) {
        return EINVAL;
    }
    *query = {};
    query->id = found->id;
    query->type = found->type;
    CopyText(query->name, sizeof(query->name), found->name);
    query->minimum = found->minimum;
    query->maximum = found->maximum;
    query->step = 1;
    query->default_value = found->defaultValue;
    query->flags = found->flags;
    return 0;
}

// VIDIOC_QUERYMENU: the name of a menu control's item.
int FakeV4l2::QueryMenu(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *item = static_cast<v4l2_querymenu *>(argument);
    for (const FakeControl &control : blueprint.controls) {
        // Computed in 64 bits, because index is unsigned and the minimum can be negative. In Power
        // Line Frequency index 1 gives offset 1, the name 50 Hz; index 3 lies past the list.
        const int64_t offset = static_cast<int64_t>(item->index) - control.minimum;
        if (control.id != item->id || control.type != V4L2_CTRL_TYPE_MENU || offset < 0 ||
            offset >= static_cast<int64_t>(control.menu.size()) ||
            control.menu[static_cast<size_t>(offset)].empty()) {
            // An empty name marks a gap in the menu and is answered like an index out of range,
            // with EINVAL.
            continue;
        }
        CopyText(item->name, sizeof(item->name), control.menu[static_cast<size_t>(offset)]);
        return 0;
    }
    return EINVAL;
}

// VIDIOC_S_CTRL: a value in the control's range, or the error the blueprint gives.
int FakeV4l2::SetControl(Node &node, void *argument) {
    const FakeNodeSpec &blueprint = node.blueprint;
    auto *control = static_cast<v4l2_control *>(argument);
    for (const FakeControl &known : blueprint.controls) {
        if (known.id != control->id) {
            continue;
        }
        if (known.setError != 0) {
            return known.setError;
        }
        // Out of range is refused, not clamped: webcam Brightness runs from -64 to 64, so 65 gives
        // ERANGE and the old value stays.
        if (control->value < known.minimum || control->value > known.maximum) {
            return ERANGE;
        }
        node.controlValues[control->id] = control->value;
        return 0;
    }
    return EINVAL;
}

// VIDIOC_G_CTRL: a value set before.
int FakeV4l2::GetControl(Node &node, void *argument) {
    auto *control = static_cast<v4l2_control *>(argument);
    auto value = node.controlValues.find(control->id);
    if (value == node.controlValues.end()) {
        return EINVAL;
    }
    control->value = value->second;
    return 0;
}

// VIDIOC_REQBUFS: frees the buffers, and allocates count (2 to 32) of the format's size.
int FakeV4l2::RequestBuffers(Node &node, int fd, void *argument) {
    const bool capture = CapturesVideo(node);
    auto *buffers = static_cast<v4l2_requestbuffers *>(argument);
    if (!capture || buffers->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
        buffers->memory != V4L2_MEMORY_MMAP) {
        return EINVAL;
    }
    if (node.owner >= 0 && node.owner != fd) {
        return EBUSY;
    }
    for (const Buffer &buffer : node.buffers) {
        if (buffer.mapped) {
            return EBUSY;  // buffers still mapped cannot be freed or replaced
        }
    }
    // Also stops a running stream and gives up ownership, so a request for 0 buffers leaves the
    // queue free for another descriptor.
    FreeBuffers(node);
    if (buffers->count == 0) {
        return 0;
    }
    // Written back, because the caller has to use the number granted: 1 becomes 2 and 100 becomes
    // 32.
    buffers->count = std::clamp<uint32_t>(buffers->count, 2, 32);
    node.buffers.resize(buffers->count);
    for (Buffer &buffer : node.buffers) {
        // All buffers get the current sizeimage, and SetFormat refuses a change while they exist,
        // so the equal spacing QueryBuffer and Mmap assume holds.
        buffer.memory.assign(node.format.sizeimage, 0);
    }
    node.owner = fd;
    return 0;
}

// VIDIOC_DQBUF: the oldest captured buffer; EAGAIN when none is (the descriptor never blocks).
int FakeV4l2::DequeueBuffer(Node &node, int fd, void *argument) {
    auto *buffer = static_cast<v4l2_buffer *>(argument);
    if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
        !node.streaming) {
        return EINVAL;
    }
    if (node.owner != fd) {
        return EBUSY;
    }
    if (node.done.empty()) {
        return EAGAIN;  // non-blocking descriptor and nothing captured yet
    }
    const uint32_t index = node.done.front();
    node.done.pop_front();
    // A single read clears all signals at once, so it waits until no captured frame is left.
    if (node.done.empty()) {
        Drain(fd);
    }
    Buffer &ours = node.buffers[index];
    ours.state = BufferState::kDequeued;
    buffer->index = index;
    buffer->bytesused = ours.bytesUsed;
    buffer->length = static_cast<uint32_t>(ours.memory.size());
    buffer->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (ours.mapped ? V4L2_BUF_FLAG_MAPPED : 0) |
                    (ours.error ? V4L2_BUF_FLAG_ERROR : 0);
    buffer->field = V4L2_FIELD_NONE;
    buffer->sequence = node.sequence++;
    return 0;
}

void *FakeV4l2::Mmap(size_t length, int, int, int fd, off_t offset) {
    std::lock_guard<std::mutex> guard(lock);
    Node *node = NodeOf(fd);
    if (node == nullptr || !node->present) {
        errno = node == nullptr ? EBADF : ENODEV;
        return MAP_FAILED;
    }
    for (size_t index = 0; index < node->buffers.size(); ++index) {
        Buffer &buffer = node->buffers[index];
        // The offset must be one that QueryBuffer gave; a length below the buffer's size is
        // accepted. The pointer leads straight into the buffer's vector, so it holds only until
        // FreeBuffers clears it.
        if (static_cast<size_t>(offset) == index * PageAligned(buffer.memory.size()) &&
            length <= buffer.memory.size()) {
            buffer.mapped = true;
            return buffer.memory.data();
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

int FakeV4l2::Munmap(void *address, size_t) {
    std::lock_guard<std::mutex> guard(lock);
    // Searches by the start address alone and in absent nodes too, so an application can still
    // unmap after Unplug. A second unmap of the same buffer gives EINVAL.
    for (auto &[path, node] : nodes) {
        for (Buffer &buffer : node.buffers) {
            if (buffer.memory.data() == address && buffer.mapped) {
                buffer.mapped = false;
                return 0;
            }
        }
    }
    errno = EINVAL;
    return -1;
}

int FakeV4l2::Poll(pollfd *fds, nfds_t count, int timeoutMilliseconds) {
    auto answer = [&] {
        // Locked for one look only. ::poll below must sleep without the lock, or DeliverFrame and
        // Unplug could not signal it.
        std::lock_guard<std::mutex> guard(lock);
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            Node *node = NodeOf(fds[i].fd);
            fds[i].revents =
                node == nullptr
                    ? static_cast<short>(POLLNVAL)
                    : static_cast<short>(Events(*node, fds[i].fd) &
                                         (fds[i].events | POLLERR | POLLHUP | POLLNVAL));
            ready += fds[i].revents != 0 ? 1 : 0;
        }
        return ready;
    };
    int ready = answer();
    if (ready != 0 || timeoutMilliseconds == 0) {
        return ready;
    }
    // The eventfds become readable with the state above, so a real wait serves for the fake.
    std::vector<pollfd> real(fds, fds + count);
    // Waits on a copy, so the eventfds' own events do not reach the caller's revents.
    if (::poll(real.data(), count, timeoutMilliseconds) < 0) {
        return -1;
    }
    // Asked again, since the wake-up tells only that something changed. After a timeout, or when
    // another thread took the frame, this gives 0.
    return answer();
}

// ---------------------------------------------------------------------------------------------
// Test pictures

const Bgr kQuadrantColours[4] = {{255, 255, 255}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}};

namespace {

int Quadrant(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // Numbers the quarters 0 top left, 1 top right, 2 bottom left and 3 bottom right, the order of
    // both colour tables. At 640 by 480 the pixel (320, 0) is in 1 and (0, 240) in 2.
    return (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
}

}  // namespace

std::vector<uint8_t> QuadrantsYuyv(uint32_t width, uint32_t height) {
    // Full-range BT.601 values of white, red, green and blue: the range webcams send and
    // libv4lconvert reads.
    const uint8_t yuv[4][3] = {{255, 128, 128}, {76, 85, 255}, {150, 44, 21}, {29, 255, 107}};
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
    for (uint32_t y = 0; y < height; ++y) {
        // Each step writes two pixels in 4 bytes, so the width must be even. The pair takes its
        // colour from its left pixel.
        for (uint32_t x = 0; x < width; x += 2) {
            const uint8_t *colour = yuv[Quadrant(x, y, width, height)];
            uint8_t *pair = frame.data() + (static_cast<size_t>(y) * width + x) * 2;
            pair[0] = colour[0];
            pair[1] = colour[1];
            pair[2] = colour[0];
            pair[3] = colour[2];
        }
    }
    return frame;
}

std::vector<uint8_t> QuadrantsJpeg(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rows(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Bgr &colour = kQuadrantColours[Quadrant(x, y, width, height)];
            uint8_t *pixel = rows.data() + (static_cast<size_t>(y) * width + x) * 3;
            // Stored red first, because the call below passes false for bottomUpBgr and the
            // encoder then reads RGB.
            pixel[0] = static_cast<uint8_t>(colour.red);
            pixel[1] = static_cast<uint8_t>(colour.green);
            pixel[2] = static_cast<uint8_t>(colour.blue);
        }
    }
    return EncodeJpeg(rows.data(), width, height, false, 95);
}

std::vector<uint8_t> EncodeJpeg(const uint8_t *pixels, uint32_t width, uint32_t height,
                                bool bottomUpBgr, int quality) {
    jpeg_compress_struct compressor{};
    jpeg_error_mgr errors{};
    // The standard handler prints a message and ends the process on a fatal error, so no error
    // return is checked below.
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    // A null buffer lets jpeg_mem_dest allocate and grow one with malloc, which is why it is
    // released with std::free.
    unsigned char *output = nullptr;
    unsigned long outputSize = 0;
    jpeg_mem_dest(&compressor, &output, &outputSize);
    compressor.image_width = width;
    compressor.image_height = height;
    // The component count and colour space must be set before jpeg_set_defaults, which derives its
    // settings from them.
    compressor.input_components = 3;
    compressor.in_color_space = bottomUpBgr ? JCS_EXT_BGR : JCS_RGB;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, quality, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    while (compressor.next_scanline < height) {
        // Bottom-up input is read from its last row: at height 480, scanline 0 takes row 479 and
        // scanline 479 row 0. jpeg_write_scanlines advances next_scanline, which ends the loop.
        const uint32_t row =
            bottomUpBgr ? height - 1 - compressor.next_scanline : compressor.next_scanline;
        // libjpeg takes a non-const row though it only reads it. Rows must be packed without
        // padding: width 3 means 9 bytes a row.
        auto *start = const_cast<JSAMPROW>(pixels + row * stride);
        jpeg_write_scanlines(&compressor, &start, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    std::vector<uint8_t> jpeg(output, output + outputSize);
    std::free(output);
    return jpeg;
}

}  // namespace tovrek::test
