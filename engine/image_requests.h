// The control requests that make volumes and images: create image, mount image and
// create memory volume (with or without an image to load). Each takes the request's
// system buffer with its input and reply lengths, sets the reply length and returns the
// request's status. Their inputs carry passwords: every byte of the input is overwritten
// with zeros before the reply is written. Image files are opened with the rights of the
// requesting thread.
#pragma once

#include <cstdint>

#include "platform/kernel/ntstatus.h"

NTSTATUS ImageRequestCreateImage(std::uint8_t* buffer, std::uint32_t inputLength, std::uint32_t outputLength,
                                 std::uint64_t* information);
NTSTATUS ImageRequestMountImage(std::uint8_t* buffer, std::uint32_t inputLength, std::uint32_t outputLength,
                                std::uint64_t* information);
NTSTATUS ImageRequestCreateMemoryVolume(std::uint8_t* buffer, std::uint32_t inputLength, std::uint32_t outputLength,
                                        std::uint64_t* information);
