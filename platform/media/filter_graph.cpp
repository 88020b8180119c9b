// The filter graph manager: filters and their names, intelligent connect, the filter order of
// EnumFilters, and running the graph with its one streaming thread.
#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/mutex.h"
#include "platform/base/thread_checker.h"
#include "platform/base/unique_fd.h"
#include "platform/media/enumerators.h"
#include "platform/media/media_internal.h"

namespace tovrek::media {

namespace {

// Created, built, run and stopped on the caller's thread (checked in the debug and sanitizer
// builds). While running, one streaming thread pumps the sources; it touches only the
// StreamShared it was started with.
class FilterGraph : public RefCounted, public IGraphBuilder, public IMediaControl {
public:
    ~FilterGraph() override {
        StopStreaming();
        if (leftBehind) {
            // Orders what an ended thread did before what is torn down here.
            platform::MutexLocker guard(leftBehind->wakeLock);
        }
        for (Entry &entry : filters) {
            entry.ours->Stop();
        }
        // Connections hold references on both ends: break them all before letting go.
        for (Entry &entry : filters) {
            for (size_t i = 0; i < entry.ours->PinCount(); ++i) {
                entry.ours->PinAt(i)->BreakLocal();
            }
        }
        for (Entry &entry : filters) {
            entry.filter->JoinFilterGraph(nullptr, nullptr);
        }
        filters.clear();
    }

    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IFilterGraph || iid == IID_IGraphBuilder) {
            *object = static_cast<IGraphBuilder *>(this);
        } else if (iid == IID_IMediaControl) {
            HRESULT fault = FaultResult(GraphFault::kQueryMediaControl);
            if (FAILED(fault)) {
                return fault;
            }
            *object = static_cast<IMediaControl *>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // --- IFilterGraph

    HRESULT AddFilter(IBaseFilter *filter, LPCWSTR name) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (filter == nullptr) {
            return E_POINTER;
        }
        FilterBase *ours = AsOurFilter(filter);
        if (ours == nullptr) {
            return E_INVALIDARG;  // only the layer's own filters can stream here
        }
        if (Find(filter) != filters.end()) {
            return E_INVALIDARG;
        }
        std::u16string wanted = (name != nullptr && name[0] != 0) ? name : ours->DefaultName();
        wanted = wanted.substr(0, MAX_FILTER_NAME - 6);
        std::u16string unique = wanted;
        for (int n = 1; NameInUse(unique); ++n) {
            std::u16string digits = ToU16(std::to_string(n).c_str());
            unique = wanted + u" " + std::u16string(4 - std::min<size_t>(4, digits.size()), u'0') +
                     digits;
        }
        HRESULT hr = filter->JoinFilterGraph(this, unique.c_str());
        if (FAILED(hr)) {
            return hr;
        }
        filters.push_back({ComPtr<IBaseFilter>(filter), ours, nextOrder++});
        for (auto &[companion, companionName] : ours->Companions()) {
            if (Find(companion.Get()) == filters.end()) {
                AddFilter(companion.Get(), companionName.c_str());
            }
        }
        ours->LinkCompanions();
        return S_OK;
    }

    HRESULT RemoveFilter(IBaseFilter *filter) override {
        TOVREK_CHECK_THREAD(builderThread);
        auto found = Find(filter);
        if (found == filters.end()) {
            return VFW_E_NOT_FOUND;
        }
        if (state != State_Stopped) {
            return VFW_E_NOT_STOPPED;
        }
        ComPtr<IBaseFilter> keep = found->filter;
        FilterBase *ours = found->ours;
        for (size_t i = 0; i < ours->PinCount(); ++i) {
            PinBase *pin = ours->PinAt(i);
            if (PinBase *peer = pin->Peer()) {
                if (peer->Peer() == pin) {
                    peer->BreakLocal();
                }
                pin->BreakLocal();
            }
        }
        filters.erase(found);
        keep->JoinFilterGraph(nullptr, nullptr);
        return S_OK;
    }

    HRESULT EnumFilters(IEnumFilters **result) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (result == nullptr) {
            return E_POINTER;
        }
        return CreateEnumerator<IEnumFilters, IBaseFilter>(IID_IEnumFilters, OrderedFilters(),
                                                           result);
    }

    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter **filter) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (name == nullptr || filter == nullptr) {
            return E_POINTER;
        }
        *filter = nullptr;
        for (Entry &entry : filters) {
            if (entry.ours->GraphName() == name) {
                *filter = ComPtr<IBaseFilter>(entry.filter).Detach();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    HRESULT ConnectDirect(IPin *output, IPin *input, const AM_MEDIA_TYPE *type) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (output == nullptr || input == nullptr) {
            return E_POINTER;
        }
        HRESULT hr = CheckPins(output, input);
        if (FAILED(hr)) {
            return hr;
        }
        return output->Connect(input, type);
    }

    HRESULT Reconnect(IPin *pin) override {
        TOVREK_CHECK_THREAD(builderThread);
        PinBase *ours = AsOurPin(pin);
        if (ours == nullptr) {
            return E_POINTER;
        }
        PinBase *peer = ours->Peer();
        if (peer == nullptr) {
            return VFW_E_NOT_CONNECTED;
        }
        if (state != State_Stopped) {
            return VFW_E_NOT_STOPPED;
        }
        PinBase *output = ours->Direction() == PINDIR_OUTPUT ? ours : peer;
        PinBase *input = output == ours ? peer : ours;
        ComPtr<IPin> keepOutput(static_cast<IPin *>(output));
        ComPtr<IPin> keepInput(static_cast<IPin *>(input));
        output->BreakLocal();
        input->BreakLocal();
        return output->Connect(input, nullptr);
    }

    HRESULT Disconnect(IPin *pin) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (pin == nullptr) {
            return E_POINTER;
        }
        if (state != State_Stopped) {
            return VFW_E_NOT_STOPPED;
        }
        return pin->Disconnect();
    }

    HRESULT SetDefaultSyncSource() override { return S_OK; }

    // --- IGraphBuilder

    HRESULT Connect(IPin *output, IPin *input) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (output == nullptr || input == nullptr) {
            return E_POINTER;
        }
        HRESULT hr = CheckPins(output, input);
        if (FAILED(hr)) {
            return hr;
        }
        hr = output->Connect(input, nullptr);
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hr != VFW_E_TYPE_NOT_ACCEPTED) {
            return hr;
        }
        // The formats differ: put a converter between the two.
        ComPtr<IBaseFilter> converter;
        if (FAILED(CreateFormatConverter(IID_IBaseFilter, converter.PutVoid())) ||
            FAILED(AddFilter(converter.Get(), u"Format Converter"))) {
            return VFW_E_CANNOT_CONNECT;
        }
        FilterBase *ours = AsOurFilter(converter.Get());
        PinBase *convertIn = ours->PinAt(0);
        PinBase *convertOut = ours->PinAt(1);
        if (output->Connect(convertIn, nullptr) == S_OK &&
            convertOut->Connect(input, nullptr) == S_OK) {
            return S_OK;
        }
        RemoveFilter(converter.Get());
        return VFW_E_CANNOT_CONNECT;
    }

    HRESULT Render(IPin *output) override {
        TOVREK_CHECK_THREAD(builderThread);
        if (output == nullptr) {
            return E_POINTER;
        }
        ComPtr<IBaseFilter> renderer;
        HRESULT hr = MediaCreateInstance(CLSID_VideoRenderer, IID_IBaseFilter, renderer.PutVoid());
        if (FAILED(hr)) {
            return hr;
        }
        hr = AddFilter(renderer.Get(), u"Video Renderer");
        if (FAILED(hr)) {
            return hr;
        }
        hr = Connect(output, AsOurFilter(renderer.Get())->PinAt(0));
        if (FAILED(hr)) {
            RemoveFilter(renderer.Get());
        }
        return hr;
    }

    // There are no file sources in this layer.
    HRESULT RenderFile(LPCWSTR, LPCWSTR) override { return VFW_E_NOT_FOUND; }
    HRESULT AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter **filter) override {
        if (filter != nullptr) {
            *filter = nullptr;
        }
        return VFW_E_NOT_FOUND;
    }
    HRESULT SetLogFile(DWORD_PTR) override { return S_OK; }
    HRESULT Abort() override { return S_OK; }
    HRESULT ShouldOperationContinue() override { return S_OK; }

    // --- IMediaControl

    HRESULT GetTypeInfoCount(UINT *count) override {
        if (count != nullptr) {
            *count = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, DWORD, ITypeInfo **info) override {
        if (info != nullptr) {
            *info = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPWSTR *, UINT, DWORD, LONG *) override { return E_NOTIMPL; }
    HRESULT Invoke(LONG, REFIID, DWORD, WORD, void *, void *, void *, UINT *) override {
        return E_NOTIMPL;
    }

    HRESULT Run() override {
        TOVREK_CHECK_THREAD(builderThread);
        if (state == State_Running) {
            return S_OK;
        }
        if (leftBehind) {
            // Until the thread Stop gave up on has ended, it may still be inside the filters.
            platform::MutexLocker guard(leftBehind->wakeLock);
            if (!leftBehind->finished) {
                return E_UNEXPECTED;
            }
        }
        leftBehind.reset();
        std::vector<ComPtr<IBaseFilter>> ordered = OrderedFilters();
        // Renderers first, sources last, so nothing upstream starts before its receivers.
        for (size_t i = 0; i < ordered.size(); ++i) {
            HRESULT hr = ordered[i]->Run(0);
            if (FAILED(hr)) {
                for (size_t j = 0; j <= i; ++j) {
                    ordered[j]->Stop();
                }
                return hr;
            }
        }
        StartStreaming(ordered);
        state = State_Running;
        return S_OK;
    }

    HRESULT Pause() override {
        TOVREK_CHECK_THREAD(builderThread);
        StopStreaming();
        HRESULT result = S_OK;
        for (auto &filter : OrderedFilters()) {
            HRESULT hr = filter->Pause();
            if (FAILED(hr)) {
                result = hr;
            }
        }
        state = State_Paused;
        return result;
    }

    HRESULT Stop() override {
        TOVREK_CHECK_THREAD(builderThread);
        StopStreaming();
        if (state == State_Stopped) {
            return S_OK;
        }
        HRESULT result = S_OK;
        for (auto &filter : OrderedFilters()) {
            HRESULT hr = filter->Stop();
            if (FAILED(hr)) {
                result = hr;
            }
        }
        state = State_Stopped;
        return result;
    }

    HRESULT GetState(LONG, OAFilterState *result) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        *result = state;
        return S_OK;
    }
    HRESULT RenderFile(LPWSTR) override { return VFW_E_NOT_FOUND; }
    HRESULT AddSourceFilter(LPWSTR, IUnknown **info) override {
        if (info != nullptr) {
            *info = nullptr;
        }
        return VFW_E_NOT_FOUND;
    }
    HRESULT get_FilterCollection(IUnknown **collection) override {
        if (collection != nullptr) {
            *collection = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT get_RegFilterCollection(IUnknown **collection) override {
        if (collection != nullptr) {
            *collection = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT StopWhenReady() override { return Stop(); }

private:
    struct Entry {
        ComPtr<IBaseFilter> filter;
        FilterBase *ours;
        uint64_t order;
    };
    struct ActiveSource {
        ComPtr<IBaseFilter> filter;  // keeps the source alive while streaming
        StreamSource *source;
    };

    std::vector<Entry>::iterator Find(IBaseFilter *filter) {
        return std::find_if(filters.begin(), filters.end(),
                            [&](const Entry &entry) { return entry.filter.Get() == filter; });
    }

    bool NameInUse(const std::u16string &name) const {
        return std::any_of(filters.begin(), filters.end(),
                           [&](const Entry &entry) { return entry.ours->GraphName() == name; });
    }

    HRESULT CheckPins(IPin *output, IPin *input) {
        PinBase *out = AsOurPin(output);
        PinBase *in = AsOurPin(input);
        if (out == nullptr || in == nullptr) {
            return E_INVALIDARG;
        }
        if (out->Filter()->Graph() != static_cast<IFilterGraph *>(this) ||
            in->Filter()->Graph() != static_cast<IFilterGraph *>(this)) {
            return VFW_E_NOT_IN_GRAPH;
        }
        if (out->Direction() != PINDIR_OUTPUT || in->Direction() != PINDIR_INPUT) {
            return VFW_E_INVALID_DIRECTION;
        }
        if (state != State_Stopped) {
            return VFW_E_NOT_STOPPED;
        }
        return S_OK;
    }

    // Every filter before the filters that feed it; after a filter, what feeds it directly;
    // otherwise the most recently added first.
    std::vector<ComPtr<IBaseFilter>> OrderedFilters() {
        std::vector<Entry *> remaining;
        for (Entry &entry : filters) {
            remaining.push_back(&entry);
        }
        std::sort(remaining.begin(), remaining.end(),
                  [](const Entry *a, const Entry *b) { return a->order > b->order; });
        std::set<FilterBase *> emitted;
        std::vector<ComPtr<IBaseFilter>> result;
        FilterBase *last = nullptr;
        auto feeds = [](FilterBase *upstream, FilterBase *downstream) {
            for (size_t i = 0; i < upstream->PinCount(); ++i) {
                PinBase *pin = upstream->PinAt(i);
                if (pin->Direction() == PINDIR_OUTPUT && pin->Peer() != nullptr &&
                    pin->Peer()->Filter() == downstream) {
                    return true;
                }
            }
            return false;
        };
        auto ready = [&](FilterBase *filter) {
            for (size_t i = 0; i < filter->PinCount(); ++i) {
                PinBase *pin = filter->PinAt(i);
                if (pin->Direction() == PINDIR_OUTPUT && pin->Peer() != nullptr &&
                    pin->Peer()->Filter()->Graph() == filter->Graph() &&
                    emitted.count(pin->Peer()->Filter()) == 0) {
                    return false;
                }
            }
            return true;
        };
        while (!remaining.empty()) {
            auto pick = remaining.end();
            for (auto it = remaining.begin(); it != remaining.end(); ++it) {
                if (!ready((*it)->ours)) {
                    continue;
                }
                if (last != nullptr && feeds((*it)->ours, last)) {
                    pick = it;
                    break;
                }
                if (pick == remaining.end()) {
                    pick = it;
                }
            }
            if (pick == remaining.end()) {
                pick = remaining.begin();  // a cycle: break it anywhere
            }
            last = (*pick)->ours;
            emitted.insert(last);
            result.push_back((*pick)->filter);
            remaining.erase(pick);
        }
        return result;
    }

    // What the streaming thread shares with the graph. Owned jointly, so that a thread Stop
    // leaves behind never touches a graph that is gone.
    struct StreamShared {
        std::vector<ActiveSource> sources;  // fixed before the thread starts
        // Every filter of the graph, so that a thread left behind never delivers into a freed
        // one (they are leaked with it rather).
        std::vector<ComPtr<IBaseFilter>> held;
        IFilterGraph *graph = nullptr;  // identity for the reports only; never followed
        platform::Mutex wakeLock;
        platform::ConditionVariable wakeUp;
        platform::ConditionVariable ended;
        bool woken GUARDED_BY(wakeLock) = false;
        bool stopRequested GUARDED_BY(wakeLock) = false;
        bool finished GUARDED_BY(wakeLock) = false;
        platform::UniqueFd
            wakeFd;  // eventfd while a polled source streams; set before the thread starts

        void SignalWakeFd() REQUIRES(wakeLock) {
            if (wakeFd.IsValid()) {
                const uint64_t one = 1;
                [[maybe_unused]] ssize_t written = write(wakeFd.Get(), &one, sizeof(one));
            }
        }
    };

    void StartStreaming(const std::vector<ComPtr<IBaseFilter>> &ordered) {
        auto shared = std::make_shared<StreamShared>();
        shared->graph = static_cast<IGraphBuilder *>(this);
        shared->held = ordered;
        for (const auto &filter : ordered) {
            void *source = nullptr;
            if (SUCCEEDED(filter->QueryInterface(IID_MediaStreamSource, &source))) {
                filter->Release();  // the QueryInterface reference; `filter` keeps it alive
                shared->sources.push_back({filter, static_cast<StreamSource *>(source)});
            }
        }
        // A source with a descriptor is waited on with poll(), so wake-ups and Stop must reach
        // poll() too: through an eventfd, set before any waker can run.
        bool polled = std::any_of(
            shared->sources.begin(), shared->sources.end(),
            [](const ActiveSource &entry) { return entry.source->WaitDescriptor() >= 0; });
        if (polled) {
            shared->wakeFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        }
        std::weak_ptr<StreamShared> weak = shared;
        for (ActiveSource &entry : shared->sources) {
            entry.source->AttachWaker([weak] {
                if (auto alive = weak.lock()) {
                    platform::MutexLocker guard(alive->wakeLock);
                    alive->woken = true;
                    alive->wakeUp.notify_one();
                    alive->SignalWakeFd();
                }
            });
        }
        stream = shared;
        streamingThread = std::thread([shared] {
            Stream(*shared);
            platform::MutexLocker guard(shared->wakeLock);
            shared->finished = true;
            shared->ended.notify_all();
        });
    }

    // Asks the streaming thread to end and waits for it within the stop limit. A thread still
    // busy after that (a source or a receiver that blocks) is reported and left behind: it
    // holds what it uses, delivers nothing more, and this graph runs again only once it ended.
    void StopStreaming() {
        if (!streamingThread.joinable()) {
            return;
        }
        std::shared_ptr<StreamShared> shared = std::move(stream);
        bool finished = false;
        {
            platform::MutexLocker guard(shared->wakeLock);
            shared->stopRequested = true;
            shared->wakeUp.notify_one();
            shared->SignalWakeFd();
            finished = shared->ended.wait_for(
                guard, StreamStopLimit(),
                [&]() REQUIRES(shared->wakeLock) { return shared->finished; });
        }
        for (ActiveSource &entry : shared->sources) {
            entry.source->AttachWaker(nullptr);
        }
        if (finished) {
            streamingThread.join();
            return;
        }
        leftBehind = shared;
        const std::u16string name =
            shared->sources.empty() ? u"graph" : shared->sources.front().source->SourceName();
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(StreamStopLimit());
        ReportSourceProblem(static_cast<IGraphBuilder *>(this), name, true,
                            "streaming thread did not stop within " +
                                std::to_string(limit.count()) + " ms; left behind");
        streamingThread.detach();
    }

    // Waits until a source has work, a frame is due or Stop is asked; false on Stop.
    static bool WaitForWork(StreamShared &shared,
                            const std::optional<StreamSource::Clock::time_point> &due,
                            std::vector<pollfd> descriptors) {
        if (descriptors.empty() || !shared.wakeFd.IsValid()) {
            platform::MutexLocker guard(shared.wakeLock);
            auto awake = [&shared]() REQUIRES(shared.wakeLock) {
                return shared.woken || shared.stopRequested;
            };
            if (due) {
                shared.wakeUp.wait_until(guard, *due, awake);
            } else {
                // Unbounded by design: a pushed frame, a lost device or Stop wakes it.
                shared.wakeUp.wait(guard, awake);
            }
            shared.woken = false;
            return !shared.stopRequested;
        }
        bool pending = false;
        {
            platform::MutexLocker guard(shared.wakeLock);
            pending = shared.woken || shared.stopRequested;
        }
        if (!pending) {
            int timeout = -1;  // unbounded: the device, a waker or Stop ends it
            if (due) {
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*due - StreamSource::Clock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
            }
            descriptors.insert(descriptors.begin(), pollfd{shared.wakeFd.Get(), POLLIN, 0});
            // EINTR or a timeout: go round; the sources tell whether they have anything.
            poll(descriptors.data(), descriptors.size(), timeout);
        }
        uint64_t count = 0;
        [[maybe_unused]] ssize_t drained = read(shared.wakeFd.Get(), &count, sizeof(count));
        platform::MutexLocker guard(shared.wakeLock);
        shared.woken = false;
        return !shared.stopRequested;
    }

    static bool StopAsked(StreamShared &shared) {
        platform::MutexLocker guard(shared.wakeLock);
        return shared.stopRequested;
    }

    // The streaming thread. Waits for the earliest due frame (or a push, or Stop) and lets each
    // source deliver; a source whose device is gone is reported once and dropped, and what a
    // source says about failing to deliver is reported as it says it.
    static void Stream(StreamShared &shared) {
        const auto started = StreamSource::Clock::now();
        std::vector<ActiveSource *> live;
        for (ActiveSource &entry : shared.sources) {
            live.push_back(&entry);
        }
        for (;;) {
            std::optional<StreamSource::Clock::time_point> due;
            std::vector<pollfd> descriptors;
            for (ActiveSource *entry : live) {
                auto next = entry->source->NextDue();
                if (next && (!due || *next < *due)) {
                    due = next;
                }
                int descriptor = entry->source->WaitDescriptor();
                if (descriptor >= 0) {
                    descriptors.push_back(pollfd{descriptor, POLLIN | POLLPRI, 0});
                }
            }
            if (!WaitForWork(shared, due, std::move(descriptors))) {
                return;
            }
            double seconds =
                std::chrono::duration<double>(StreamSource::Clock::now() - started).count();
            for (auto it = live.begin(); it != live.end();) {
                HRESULT reason = S_OK;
                const bool streaming = (*it)->source->Pump(seconds, &reason);
                // After Stop gave up on this thread, nobody is told anything more by it.
                if (StopAsked(shared)) {
                    return;
                }
                for (const StreamSource::Problem &problem : (*it)->source->TakeProblems()) {
                    ReportSourceProblem(shared.graph, (*it)->source->SourceName(), problem.failing,
                                        problem.text);
                }
                if (streaming) {
                    ++it;
                    continue;
                }
                ReportStreamEnd(shared.graph, reason, (*it)->source->SourceName());
                it = live.erase(it);
            }
        }
    }

    TOVREK_THREAD_CHECKER(builderThread);
    std::vector<Entry> filters;
    uint64_t nextOrder = 0;
    OAFilterState state = State_Stopped;

    std::shared_ptr<StreamShared> stream;  // while the streaming thread runs
    std::thread streamingThread;
    // The state of a streaming thread Stop gave up on, until it is seen to have ended.
    std::shared_ptr<StreamShared> leftBehind;
};

}  // namespace

HRESULT CreateFilterGraph(REFIID iid, void **object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    auto *graph = new FilterGraph();
    graph->AddRef();
    HRESULT hr = graph->QueryInterface(iid, object);
    graph->Release();
    return hr;
}

}  // namespace tovrek::media
