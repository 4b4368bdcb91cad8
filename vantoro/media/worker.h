#pragma once
// The media worker, `vantoro-media`: one process per media task, the only
// part of the engine that links FFmpeg. A fault while reading one source ends
// that process and no other download.
//
// It reads one job (a JSON object on one line) from standard input and
// writes JSON lines to standard output:
//   {"event":"probe","protocol":..,"live":..,"duration":..,"tracks":[..]}
//   {"event":"progress","completedDuration":..,"downloadedLength":..}
//   {"event":"done","length":..}
//   {"event":"error","code":..,"message":..}
// A line "finish" on standard input (or SIGUSR1) ends a recording early and
// finishes the file; the end of standard input or SIGTERM abandons the job.

namespace vantoro::media {

int run_media_worker(int argc, char** argv);

}  // namespace vantoro::media
