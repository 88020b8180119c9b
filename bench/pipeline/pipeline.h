// Shared pieces of the pipeline benchmark: the clip it plays and the clip CPU measurement.
#pragma once

#include <string>

// Writes a 640x480 4:2:0 Y4M clip of `frames` frames at 10 per second: a textured still scene
// that a dark figure crosses, so a detector sees quiet and moving frames.
bool WriteClip(const std::string &path, int frames);

struct ClipCpu {
    bool ok = false;
    std::string error;
    double cpuSecondsOn = 0;       // process CPU while frames are analysed
    double cpuSecondsPaused = 0;   // the same time with the analysis paused
    long analysedFrames = 0;
};

// Plays the clip through a synthetic "file" camera and its graph into one camera's detector
// for `seconds` with the analysis at `fps`, then as long again with it paused.
ClipCpu MeasureClipCpu(const std::string &clipPath, int seconds, int fps);
