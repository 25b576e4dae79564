// Shared pieces of the fuzz targets: output capture, caught exits, a
// resolver that answers from the address alone, and the property checks.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace model {
struct Routes;
struct Run;
struct Shown;
}

// What one run printed: standard output and standard error as the streams
// carried them, and the bytes written straight to descriptor 1.
struct Output {
    std::string out;
    std::string err;
    std::string marks;
};

// Sends stdout and stderr into memory until endcapture() returns what they got.
void begincapture();
Output endcapture();

// Runs fn with exit() turned into a return: true when fn returned, false
// when it called exit (its status in status). Only the prober's code runs
// under it; everything else exits as usual.
bool runcaught(void (*fn)(void *), void *arg, int &status);

// True when every byte is printable ASCII, a tab or a newline.
bool printable(const std::string &text);

// Reports a broken property with the text that broke it and aborts, so
// the fuzzer keeps the input.
[[noreturn]] void broken(const char *what, const std::string &text = {});

// Aborts as broken does when got is not want, showing both.
void expect(const char *what, const std::string &got, const std::string &want);
void expect(const char *what, long long got, long long want);

// The name the process's reverse lookups give the address (four bytes in
// wire order), or null: addresses with an even first byte have a name
// whose length follows the second byte (up to 200 characters, past any
// buffer a printer may hold), the others have none.
const char *fakename(const std::uint8_t addr[4]);
// An IPv6 address (16 bytes) has the name of its last four bytes.
const char *fakename6(const std::uint8_t addr[16]);

// Lays down a known route in the prober's route cache (in flood mode, so
// that it is always listed and kept) and the same in last: each input then
// starts from the same cache, whatever the inputs before it left there.
void primeroutes(model::Routes &last);

// The reply targets' choices from byte 1 of an input: the data length
// (bits 0-2) and the step from the first delivery's sequence number to the
// second's (bits 3-7: near, far, sharing an entry of the duplicate table
// or a byte of it, or none).
int datalength(std::uint8_t choice);
std::uint16_t seqstep(std::uint8_t choice);

// Bytes of a datagram's own length beyond those taken, from bits 3-5 of an
// input's byte: none, or up to a few kilobytes.
std::size_t beyond(std::uint8_t choice);
// The clock reading of the second delivery, from the first's and bits 6-7
// of the same byte: the same, 300 us later, 12.5 ms later, or almost 2 s
// earlier.
struct tv32;
tv32 later(std::uint8_t choice, tv32 now);

// The arrival the prober is handed for the clock reading now: the wall
// clock's reading is its seconds (unsigned) and microseconds (cut to 0 to
// 999999).
struct Arrival;
Arrival arrival(tv32 now);

// Lays the payload the model expects back into the request (byte k of the
// data is k mod 256), once.
void countingpayload();
// The counters and the duplicate table as at the start of a run.
void resetcounts();
// The requests a reply target's run sent, from an input's byte: bit 0 the
// number first (the first delivery's) was sent, bit 1 the number second;
// each with the send time the message icp echoes (bytes 8 to 15, zero
// where it has none), or with bit 2 one microsecond later. Into run and
// the prober's duplicate table, as a send leaves it.
void sendrequests(std::uint8_t choice, std::span<const std::uint8_t> icp, unsigned first, unsigned second,
                  model::Run &run);
// The checksum of the ICMP message icp made to hold, when it has the room.
void sealicmp(std::span<std::uint8_t> icp);

// Aborts as expect does when the prober's counters are not the run's.
void expectcounts(const model::Run &run);

// The reply targets' run from byte 0 of an input (bit 0 quiet, 1 verbose,
// 2 flood, 4 numeric) and the data length of byte 1, laid into the
// prober's options, datalen and timing as well.
model::Run replyrun(std::uint8_t sel, std::uint8_t choice);
// The options of an input's extra byte (bit 0 -u, 1 -D, 2 -a) into run and
// the prober's options.
void extras(std::uint8_t x, model::Run &run);
// The wall clock's reading on arrival at now, for -D, into run: the one
// arrival() makes of now.
void arrive(model::Run &run, tv32 now);

// Ends the run as the prober does (finish(), its exit caught) after two
// requests and holds the summary against the model's.
void expectsummary(const model::Run &run);

// Aborts as expect does when what one delivery printed (standard output,
// standard error, flood marks) or the counters after it are not the model's.
void expectshown(const Output &o, const model::Shown &want, const model::Run &run);

// Equips the process once: descriptor 1 becomes a pipe that endcapture()
// drains, so direct writes are seen too.
void harnessinit();
