/*
 * Program entry for the media worker; run_media_worker's result becomes the exit status.
 */
#include "worker.h"

int main(int argc, char** argv) {
  return vantoro::media::run_media_worker(argc, argv);
}
