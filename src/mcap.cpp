/*
 * MCAP files: the writer (records in chunks with their message indexes, then
 * the summary that lets readers seek and count) and the reader, which walks
 * the records in file order and trusts no length it has not checked against
 * its record and the file. CRCs through zlib, compression through libzstd
 * and liblz4's frame format.
 */
#include "mcap.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <utility>

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

namespace {

// The same eight bytes open and close the file: mcapopen and mcapfinish write them, mcapstart and
// footer check them.
const unsigned char MAGIC[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// Opcodes the code acts on by name; mcapnext steps over a record with an unlisted opcode by its
// length alone.
enum {
    OP_HEADER = 0x01,
    OP_FOOTER = 0x02,
    OP_SCHEMA = 0x03,
    OP_CHANNEL = 0x04,
    OP_MESSAGE = 0x05,
    OP_CHUNK = 0x06,
    OP_MESSAGE_INDEX = 0x07,
    OP_CHUNK_INDEX = 0x08,
    OP_STATISTICS = 0x0B,
    OP_SUMMARY_OFFSET = 0x0E,
    OP_DATA_END = 0x0F
};
// One opcode byte and a u64 length that leaves these nine bytes out: a data end record declares 4
// and takes 13.
enum { RECORD_HEAD = 9 };   /* opcode and length */
/* zstd's default: a scan's floats pack to 36% (level 1: 54%, at twice the speed). */
const int ZSTD_LEVEL = 3;
const char *const PROFILE = "ros2";

// Continues a running CRC, starting from 0, so a run of bytes gives the same result however it is
// split between calls.
uint32_t crcof(uint32_t crc, const unsigned char *p, size_t n)
{
    /* zlib takes its lengths in 32 bits. */
    while (n > 0) {
        // A part of 1 << 30 bytes at most always fits zlib's uInt.
        uInt part = (uInt)std::min(n, (size_t)1 << 30);
        crc = (uint32_t)crc32(crc, p, part);
        p += part;
        n -= part;
    }
    return crc;
}

/* ---- writing ---- */

void put8(std::vector<unsigned char> *b, unsigned v)
{
    b->push_back((unsigned char)v);
}
// Shifting the low byte out first gives little-endian order on any machine; bits of v above the
// sixteenth are dropped.
void put16(std::vector<unsigned char> *b, unsigned v)
{
    for (int i = 0; i < 2; ++i)
        b->push_back((unsigned char)(v >> (8 * i)));
}
void put32(std::vector<unsigned char> *b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b->push_back((unsigned char)(v >> (8 * i)));
}
void put64(std::vector<unsigned char> *b, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b->push_back((unsigned char)(v >> (8 * i)));
}
// A u32 length and then the bytes, with no terminator, so a string adds 4 + n to the length of the
// record that holds it.
void putstring(std::vector<unsigned char> *b, const char *s, size_t n)
{
    put32(b, (uint32_t)n);
    b->insert(b->end(), s, s + n);
}
void putstring(std::vector<unsigned char> *b, const char *s)
{
    putstring(b, s, strlen(s));
}
/* A record's opcode and the length of what follows, in front of a body of n bytes. */
void puthead(std::vector<unsigned char> *b, unsigned op, uint64_t n)
{
    // The length goes out before the body exists, so each caller sums its fields by hand: a field
    // added to a record must be added to that sum too, or readers lose their place at the next
    // record.
    put8(b, op);
    put64(b, n);
}

// Every byte of the file goes through here, which keeps offset and crc in step with what was
// written. The first failure sticks: later calls write nothing, and error keeps the errno of that
// failed write.
void emit(mcapwriter *w, const unsigned char *p, size_t n)
{
    if (w->failed || n == 0)
        return;
    if (fwrite(p, 1, n, w->file) != n) {
        w->failed = true;
        w->error = errno;
        return;
    }
    w->crc = crcof(w->crc, p, n);
    w->offset += n;
}
void emit(mcapwriter *w, const std::vector<unsigned char> &b)
{
    emit(w, b.data(), b.size());
}

// An empty name stands for uncompressed records, both in the file and in the reader's checks.
const char *compressionname(int compression)
{
    return compression == MCAP_ZSTD ? "zstd" : compression == MCAP_LZ4 ? "lz4" : "";
}

/* A chunk's records compressed as asked, with their CRC: run on a thread of
 * its own, it touches nothing but its records. */
mcappacked pack(int compression, std::vector<unsigned char> c)
{
    // The size and CRC describe the records before compression, and are taken first because the
    // uncompressed case moves c away at the end.
    mcappacked p;
    p.size = c.size();
    p.crc = crcof(0, c.data(), c.size());
    p.ok = true;
    if (compression == MCAP_ZSTD) {
        // The bound is the worst case for this input, so the compressor cannot run out of room;
        // the buffer is then cut to what was used.
        p.records.resize(ZSTD_compressBound(c.size()));
        size_t n = ZSTD_compress(p.records.data(), p.records.size(), c.data(), c.size(), ZSTD_LEVEL);
        p.ok = !ZSTD_isError(n);
        p.records.resize(p.ok ? n : 0);
    } else if (compression == MCAP_LZ4) {
        LZ4F_preferences_t prefs;
        memset(&prefs, 0, sizeof prefs);
        // With all else zero, meaning liblz4's defaults, this has the frame header state the
        // unpacked size.
        prefs.frameInfo.contentSize = c.size();
        p.records.resize(LZ4F_compressFrameBound(c.size(), &prefs));
        size_t n = LZ4F_compressFrame(p.records.data(), p.records.size(), c.data(), c.size(), &prefs);
        p.ok = !LZ4F_isError(n);
        // On failure n is an error code and not a length, so it must not reach resize.
        p.records.resize(p.ok ? n : 0);
    } else {
        p.records = std::move(c);
    }
    return p;
}

/* The oldest full chunk once packed, its message indexes after it, and its
 * entry in the summary. */
void writechunk(mcapwriter *w)
{
    // Taking the front of the queue keeps chunks in the order they were filled, whichever thread
    // ends first; get() waits for this one. The chunk leaves the queue even when writing has
    // failed, so the loops in flushchunk and drain still come to an end.
    mcapchunk done = std::move(w->packing.front());
    w->packing.pop_front();
    mcappacked p = done.packed.get();
    if (!p.ok)
        w->failed = true;
    if (w->failed)
        return;
    const std::vector<unsigned char> &records = p.records;
    const char *name = compressionname(w->compression);
    std::vector<unsigned char> head;
    // First and last time, unpacked size, CRC, name with its length, then the records with theirs:
    // 1000 bytes packed with zstd give 8 + 8 + 8 + 4 + 4 + 4 + 8 + 1000 = 1044.
    uint64_t body = 8 + 8 + 8 + 4 + 4 + strlen(name) + 8 + records.size();
    puthead(&head, OP_CHUNK, body);
    put64(&head, done.first);
    put64(&head, done.last);
    put64(&head, p.size);
    put32(&head, p.crc);
    putstring(&head, name);
    put64(&head, records.size());
    // Offsets are read off the writer around each emit. The chunk's length in the summary,
    // indexstart - chunkstart, thus includes its nine bytes of opcode and length, as
    // checkchunkindex expects.
    uint64_t chunkstart = w->offset;
    emit(w, head);
    emit(w, records);
    uint64_t indexstart = w->offset;

    std::vector<unsigned char> map, index;
    for (size_t id = 0; id < done.entries.size(); ++id) {
        // A flat list of log time and offset by turns, two values a message. Slot 0 stays empty
        // because mcapmessage refuses channel 0, and channels without messages in this chunk get
        // no index record.
        const std::vector<uint64_t> &pairs = done.entries[id].pairs;
        if (pairs.empty())
            continue;
        put16(&map, (unsigned)id);
        // Where this channel's message index record is about to start, so it must be read before
        // the emit below.
        put64(&map, w->offset);
        index.clear();
        // Eight bytes a value, sixteen a message: three messages make six values and 48 bytes,
        // after the channel id and the u32 length.
        puthead(&index, OP_MESSAGE_INDEX, 2 + 4 + 8 * pairs.size());
        put16(&index, (unsigned)id);
        put32(&index, (uint32_t)(8 * pairs.size()));
        for (uint64_t v : pairs)
            put64(&index, v);
        emit(w, index);
    }

    // Index entries gather in memory until mcapfinish writes them as one summary group.
    std::vector<unsigned char> &ci = w->chunkindexes;
    // Four u64 fields, the map with its u32 length, the total length of the message indexes, the
    // name with its length, and the packed and unpacked sizes.
    puthead(&ci, OP_CHUNK_INDEX, 8 * 4 + 4 + map.size() + 8 + 4 + strlen(name) + 8 + 8);
    put64(&ci, done.first);
    put64(&ci, done.last);
    put64(&ci, chunkstart);
    put64(&ci, indexstart - chunkstart);
    put32(&ci, (uint32_t)map.size());
    ci.insert(ci.end(), map.begin(), map.end());
    // The length of all this chunk's message index records together, as nothing else was written
    // since indexstart.
    put64(&ci, w->offset - indexstart);
    putstring(&ci, name);
    put64(&ci, records.size());
    put64(&ci, p.size);
    ++w->nchunks;
}

/* The open chunk to a packing thread; the oldest written when enough wait. */
void flushchunk(mcapwriter *w)
{
    // An empty chunk is skipped, so drain may call this at any time without producing a chunk of
    // no records.
    if (!w->chunk.empty()) {
        mcapchunk c;
        c.first = w->chunkfirst;
        c.last = w->chunklast;
        c.entries.resize(w->entries.size());
        // Swapping with fresh lists hands this chunk its entries and leaves the writer one empty
        // list per channel, ready for offsets that start from 0 again.
        for (size_t id = 0; id < w->entries.size(); ++id)
            c.entries[id].pairs.swap(w->entries[id].pairs);
        // The async policy starts a thread at once; a deferred task would only run when writechunk
        // asks for its result.
        c.packed = std::async(std::launch::async, pack, w->compression, std::move(w->chunk));
        // A moved-from vector has no promised contents, and mcapmessage takes an empty chunk as
        // the sign to start a new one.
        w->chunk = std::vector<unsigned char>();
        w->packing.push_back(std::move(c));
    }
    // This bounds the memory and threads in use: fewer than MCAP_PACKING chunks are left waiting
    // on return, and the caller blocks while the oldest finishes.
    while (w->packing.size() >= MCAP_PACKING)
        writechunk(w);
}

/* Every chunk still packing, in order. */
void drain(mcapwriter *w)
{
    flushchunk(w);
    while (!w->packing.empty())
        writechunk(w);
}

/* A summary group of records, with its place for the summary offsets. */
void group(mcapwriter *w, unsigned op, const std::vector<unsigned char> &records, std::vector<unsigned char> *offsets)
{
    // An empty group gets no summary offset record either, so none points at nothing.
    if (records.empty())
        return;
    puthead(offsets, OP_SUMMARY_OFFSET, 1 + 8 + 8);
    put8(offsets, op);
    // The group's start, so it must be read before emit moves the offset; the length after it
    // counts whole records, heads included.
    put64(offsets, w->offset);
    put64(offsets, records.size());
    emit(w, records);
}

/* ---- reading ---- */

/* A field-by-field reader of one record's body: a field that does not fit
 * leaves ok false, and every later field reads as zero. */
struct cursor {
    // The next unread byte and the number of bytes left, which must move together.
    const unsigned char *p;
    size_t n;
    bool ok;
};
// Only checks that n bytes are left, without moving the cursor. Since a failure sticks, callers
// can read all the fields of a record and test ok once at the end.
bool take(cursor *c, size_t n)
{
    if (!c->ok || c->n < n) {
        c->ok = false;
        return false;
    }
    return true;
}
// A little-endian number of up to 8 bytes, built from its last byte down: 0x34 0x12 gives 0x12,
// then 0x1234.
uint64_t getn(cursor *c, int bytes)
{
    if (!take(c, (size_t)bytes))
        return 0;
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | c->p[i];
    c->p += bytes;
    c->n -= (size_t)bytes;
    return v;
}
// Unlike getn this checks nothing: the caller must know that eight bytes are there, usually by
// having compared what is left with RECORD_HEAD.
uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
/* A u32-prefixed run of bytes, checked against what is left. */
bool getbytes(cursor *c, const unsigned char **p, size_t *n)
{
    // If the length itself is cut short getn gives 0, but take still refuses because ok is already
    // false. On failure p and n are left untouched.
    uint64_t len = getn(c, 4);
    if (!take(c, (size_t)len))
        return false;
    *p = c->p;
    *n = (size_t)len;
    c->p += len;
    c->n -= (size_t)len;
    return true;
}
// The result is a copy, so it outlives the chunk it was read from. A failed read also gives an
// empty string; only the cursor's ok tells the two apart.
std::string getstring(cursor *c)
{
    const unsigned char *p = nullptr;
    size_t n = 0;
    if (!getbytes(c, &p, &n))
        return std::string();
    return std::string((const char *)p, n);
}

const char *opname(unsigned op)
{
    switch (op) {
    case OP_HEADER: return "header";
    case OP_FOOTER: return "footer";
    case OP_SCHEMA: return "schema";
    case OP_CHANNEL: return "channel";
    case OP_MESSAGE: return "message";
    case OP_CHUNK: return "chunk";
    case OP_MESSAGE_INDEX: return "message index";
    case OP_CHUNK_INDEX: return "chunk index";
    case OP_STATISTICS: return "statistics";
    case OP_SUMMARY_OFFSET: return "summary offset";
    case OP_DATA_END: return "data end";
    default: return "unknown";
    }
}

int bad(mcapreader *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends the reading for good: inchunk is cleared because mcapnext looks at it first, and finished
// together with a non-empty reason makes every later mcapnext return MCAP_BAD again.
int bad(mcapreader *r, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(r->reason, sizeof r->reason, format, args);
    va_end(args);
    r->inchunk = false;
    r->finished = true;
    return MCAP_BAD;
}

/* Schema and channel records, wherever they stand; a later one of the same
 * id takes the place of the earlier. */
bool keepschema(mcapreader *r, cursor *c)
{
    // Repeats are ordinary: this writer puts each schema in the data section and again in the
    // summary, so a whole file yields each one twice.
    mcapschemainfo s;
    s.id = (uint16_t)getn(c, 2);
    s.name = getstring(c);
    s.encoding = getstring(c);
    s.text = getstring(c);
    if (!c->ok)
        return false;
    for (mcapschemainfo &old : r->schemas)
        if (old.id == s.id) {
            old = s;
            return true;
        }
    r->schemas.push_back(s);
    return true;
}
bool keepchannel(mcapreader *r, cursor *c)
{
    mcapchannelinfo ch;
    ch.id = (uint16_t)getn(c, 2);
    ch.schema = (uint16_t)getn(c, 2);
    ch.topic = getstring(c);
    ch.encoding = getstring(c);
    const unsigned char *meta;
    size_t metasize;
    // The metadata is not kept, but it must be read so that a channel record cut short inside it
    // is refused. When this fails, meta and metasize stay unset and are not used.
    getbytes(c, &meta, &metasize);
    if (!c->ok)
        return false;
    for (mcapchannelinfo &old : r->channels)
        if (old.id == ch.id) {
            old = ch;
            return true;
        }
    r->channels.push_back(ch);
    return true;
}
// The payload has no length of its own: it is whatever the record holds after 22 bytes of fields.
// No bytes are copied, so m->bytes points into the file or the unpacked chunk, and in the latter
// case lasts only until another compressed chunk is opened.
bool readmessage(cursor *c, mcapmessageinfo *m)
{
    m->channel = (uint16_t)getn(c, 2);
    m->sequence = (uint32_t)getn(c, 4);
    m->logtime = getn(c, 8);
    m->publishtime = getn(c, 8);
    m->bytes = c->p;
    m->size = c->n;
    return c->ok;
}

/* A compressed chunk's records into out, never growing it beyond what the
 * chunk declares nor faster than the data really unpacks: a small chunk that
 * declares a huge size gets no huge allocation. */
bool unpackbytes(bool zstd, const unsigned char *in, size_t n, size_t declared, std::vector<unsigned char> *outp)
{
    std::vector<unsigned char> &out = *outp;
    // With n = 1000 and 1000000 bytes declared, out starts at 65536 and doubles through 131072,
    // 262144 and 524288 before it stops at 1000000.
    out.resize(std::min(declared, std::max((size_t)1 << 16, 4 * n)));
    ZSTD_DCtx *z = nullptr;
    LZ4F_dctx *l = nullptr;
    // Only the context for the chosen format is created; the other pointer stays null, which is
    // how the end of the function knows what to free.
    if (zstd ? !(z = ZSTD_createDCtx()) : LZ4F_isError(LZ4F_createDecompressionContext(&l, LZ4F_VERSION)))
        return false;
    size_t made = 0, used = 0;
    bool done = false;
    for (;;) {
        // Grows only once the room is really filled, and never past declared, so data that unpacks
        // to more finds no room and stops below.
        if (made == out.size() && out.size() < declared)
            out.resize(std::min(declared, 2 * out.size()));
        // Bytes read plus bytes made, to tell after the call whether it moved at all; without that
        // test a truncated input would loop forever.
        size_t ret, before = used + made;
        if (zstd) {
            ZSTD_inBuffer src = {in, n, used};
            ZSTD_outBuffer dst = {out.data(), out.size(), made};
            ret = ZSTD_decompressStream(z, &dst, &src);
            if (ZSTD_isError(ret))
                break;
            used = src.pos;
            made = dst.pos;
        } else {
            // Both sizes go in as the room available and come back as the bytes consumed and
            // produced.
            size_t insize = n - used, outsize = out.size() - made;
            ret = LZ4F_decompress(l, out.data() + made, &outsize, in + used, &insize, nullptr);
            if (LZ4F_isError(ret))
                break;
            used += insize;
            made += outsize;
        }
        // A return of 0 means that a frame is complete and flushed. Input left over after it sends
        // the loop round again, so frames that follow one another are unpacked too.
        if (used == n && ret == 0) {
            done = true;
            break;
        }
        /* No step forward: cut short, or more than it declared. */
        if (used + made == before)
            break;
    }
    if (z)
        ZSTD_freeDCtx(z);
    if (l)
        LZ4F_freeDecompressionContext(l);
    // Complete frames that make fewer bytes than declared fail here.
    return done && made == declared;
}

/* how: "zstd", "lz4", or "" for records that stay where they are, whose
 * CRC alone is worked out. */
mcapunpacked unpack(std::string how, const unsigned char *in, size_t n, size_t declared)
{
    // Any name but "zstd" and "" is treated as lz4, so callers check the name first. For
    // uncompressed records u.records stays empty and the caller goes on using the bytes in the
    // file.
    mcapunpacked u;
    if (how.empty()) {
        u.ok = true;
        u.crc = crcof(0, in, n);
        return u;
    }
    u.ok = unpackbytes(how == "zstd", in, n, declared, &u.records);
    // The CRC is 0 when unpacking fails, so ok must be looked at before it.
    u.crc = u.ok ? crcof(0, u.records.data(), u.records.size()) : 0;
    return u;
}

/* A chunk's fields before its records, as far as they fit its record. */
struct chunkhead {
    uint64_t declared, packedsize;
    uint32_t crc;
    std::string how;
    const unsigned char *records;
    bool ok;
};
chunkhead readchunkhead(cursor *c)
{
    chunkhead h;
    getn(c, 8); /* the message times, which the order of the records makes no use of */
    getn(c, 8);
    h.declared = getn(c, 8);
    h.crc = (uint32_t)getn(c, 4);
    h.how = getstring(c);
    h.packedsize = getn(c, 8);
    h.records = c->p;
    // The records must fill the rest of the record exactly: both too few bytes and bytes left over
    // are refused.
    h.ok = c->ok && h.packedsize == c->n;
    return h;
}

/* The compressed chunks that follow the open one, with nothing but their
 * message indexes between, start unpacking; anything doubtful is left to be
 * read, and reported, in its turn. */
void lookahead(mcapreader *r)
{
    // r->at is just past the chunk being opened and aheadat is where the last call stopped;
    // starting from the later one queues no chunk twice.
    size_t at = std::max(r->at, r->aheadat);
    while (r->ahead.size() < MCAP_UNPACKING && r->size - at >= RECORD_HEAD) {
        uint64_t len = get64(r->file + at + 1);
        unsigned op = r->file[at];
        // Comparing with what is left, and not adding len to at, avoids overflow on a huge length.
        // Any other kind of record, such as a schema between chunks, ends the look ahead.
        if (len > r->size - at - RECORD_HEAD || (op != OP_CHUNK && op != OP_MESSAGE_INDEX))
            return;
        if (op == OP_CHUNK) {
            cursor c = {r->file + at + RECORD_HEAD, (size_t)len, true};
            chunkhead h = readchunkhead(&c);
            // The same conditions that openchunk reports on. A chunk that fails one is not queued,
            // so its error comes up only after the messages before it have been returned.
            if (!h.ok || h.declared > r->limit || (h.how != "zstd" && h.how != "lz4" && h.how != "") ||
                (h.how.empty() && h.declared != h.packedsize))
                return;
            // Each entry carries its chunk's place in the file, by which openchunk recognises it.
            // The thread reads straight from the file's bytes, so they must stay in place until it
            // ends.
            r->ahead.push_back({at, std::async(std::launch::async, unpack, h.how, h.records, (size_t)h.packedsize,
                                               (size_t)h.declared)});
        }
        at += RECORD_HEAD + (size_t)len;
        // Moved only past records that were accepted, so after an early return the next call looks
        // at the same record again.
        r->aheadat = at;
    }
}

/* A chunk record: opens its records for mcapnext. */
int openchunk(mcapreader *r, cursor *c, uint64_t at)
{
    chunkhead h = readchunkhead(c);
    if (!h.ok)
        return bad(r, "chunk at byte %" PRIu64 ": its records' length %" PRIu64 " is not what its record holds", at,
                   h.packedsize);
    // Comes before anything is allocated and before the size is narrowed to size_t.
    if (h.declared > r->limit)
        return bad(r, "chunk at byte %" PRIu64 " declares %" PRIu64 " bytes of records, beyond the %zu this reader unpacks",
                   at, h.declared, r->limit);
    if (h.how != "zstd" && h.how != "lz4" && h.how != "")
        return bad(r, "chunk at byte %" PRIu64 ": compression '%.40s' is not one this reader knows (zstd, lz4)", at,
                   h.how.c_str());
    if (h.how.empty() && h.declared != h.packedsize)
        return bad(r, "chunk at byte %" PRIu64 ": uncompressed, yet it declares %" PRIu64 " bytes for %" PRIu64, at,
                   h.declared, h.packedsize);
    mcapunpacked u;
    // The queue is in file order, so a chunk that was queued is at its front when its turn comes.
    // Otherwise, as with the first chunk, it is unpacked here on the caller's thread.
    if (!r->ahead.empty() && r->ahead.front().at == at) {
        u = r->ahead.front().unpacked.get();
        r->ahead.pop_front();
    } else {
        u = unpack(h.how, h.records, (size_t)h.packedsize, (size_t)h.declared);
    }
    if (!u.ok)
        return bad(r, "chunk at byte %" PRIu64 ": its %s data does not unpack to the %" PRIu64 " bytes it declares", at,
                   h.how.c_str(), h.declared);
    // Uncompressed records are read where they lie in the file. Unpacked ones move into the
    // reader, replacing the previous chunk's and ending the life of message pointers into them.
    if (h.how.empty()) {
        r->chunk = h.records;
    } else {
        r->unpacked = std::move(u.records);
        r->chunk = r->unpacked.data();
    }
    uint32_t crc = u.crc;
    // mcapnext has already set r->at past this chunk, so this starts on the ones after it.
    lookahead(r);
    // A stored CRC of 0 means that none was recorded, so there is nothing to compare.
    if (h.crc != 0 && crc != h.crc)
        return bad(r, "chunk at byte %" PRIu64 ": its records do not match their CRC", at);
    r->chunksize = (size_t)h.declared;
    r->chunkat = 0;
    r->chunkoffset = at;
    r->inchunk = true;
    // Chunks are opened in file order, so this list stays sorted, which the binary search in
    // checkchunkindex needs.
    r->chunkstarts.push_back(at);
    // No message has been read yet: mcapnext only tests this for MCAP_BAD and then loops into the
    // open chunk.
    return MCAP_MESSAGE;
}

/* The next record inside the open chunk. */
int nextinchunk(mcapreader *r, mcapmessageinfo *m)
{
    // Schemas and channels are kept along the way, and other records that are not messages are
    // skipped by length. It returns on the first message or error, or -1 once the chunk is used
    // up.
    while (r->chunkat < r->chunksize) {
        size_t left = r->chunksize - r->chunkat, at = r->chunkat;
        if (left < RECORD_HEAD)
            return bad(r, "chunk at byte %" PRIu64 ": its records end in %zu stray bytes at byte %zu of them",
                       r->chunkoffset, left, at);
        const unsigned char *p = r->chunk + at;
        uint64_t len = get64(p + 1);
        if (len > left - RECORD_HEAD)
            return bad(r, "chunk at byte %" PRIu64 ": the %s record at byte %zu of its records declares %" PRIu64
                          " bytes, but the chunk has %zu after it", r->chunkoffset, opname(p[0]), at, len,
                       left - RECORD_HEAD);
        // The position moves on before the record is read, so the next call resumes after a
        // message returned from here.
        r->chunkat += RECORD_HEAD + (size_t)len;
        cursor c = {p + RECORD_HEAD, (size_t)len, true};
        bool ok = true;
        if (p[0] == OP_SCHEMA)
            ok = keepschema(r, &c);
        else if (p[0] == OP_CHANNEL)
            ok = keepchannel(r, &c);
        else if (p[0] == OP_MESSAGE) {
            if (!readmessage(&c, m))
                ok = false;
            else {
                // The position given is that of the chunk in the file, not of the message within
                // it.
                m->at = r->chunkoffset;
                ++r->messages;
                return MCAP_MESSAGE;
            }
        }
        if (!ok)
            return bad(r, "chunk at byte %" PRIu64 ": the %s record at byte %zu of its records is cut short",
                       r->chunkoffset, opname(p[0]), at);
    }
    r->inchunk = false;
    return -1;
}

/* The footer at at, its closing magic and its summary's CRC. */
int footer(mcapreader *r, cursor *c, size_t at)
{
    uint64_t summary = getn(c, 8), offsets = getn(c, 8);
    uint32_t crc = (uint32_t)getn(c, 4);
    if (!c->ok)
        return bad(r, "footer at byte %zu is cut short", at);
    // r->at is already past the footer, so exactly the eight closing bytes must be left.
    size_t end = r->at;
    if (r->size - end != sizeof MAGIC || memcmp(r->file + end, MAGIC, sizeof MAGIC) != 0)
        return bad(r, "footer at byte %zu: the file %s", at,
                   r->size - end < sizeof MAGIC ? "ends before its closing magic: cut short"
                                                : "goes on after it with something other than the closing magic");
    // An offset of 0 means that the section is absent; otherwise the summary comes first and its
    // offsets after it, both before the footer.
    if (summary > at || offsets > at || (offsets != 0 && offsets < summary))
        return bad(r, "footer at byte %zu: its summary at byte %" PRIu64 " and summary offsets at byte %" PRIu64
                      " are not within the file before it", at, summary, offsets);
    // The CRC runs from the summary through the footer's opcode, length and two offsets, stopping
    // short of the CRC field: a summary at 800 and a footer at 1000 cover 200 + 9 + 16 = 225
    // bytes.
    if (summary != 0 && crc != 0 && crcof(0, r->file + summary, at + RECORD_HEAD + 16 - (size_t)summary) != crc)
        return bad(r, "footer at byte %zu: the summary from byte %" PRIu64 " does not match its CRC", at, summary);
    r->finished = true;
    return MCAP_END;
}

/* A chunk index must name a chunk that is there. */
int checkchunkindex(mcapreader *r, cursor *c, size_t at)
{
    getn(c, 8);
    getn(c, 8);
    uint64_t start = getn(c, 8), length = getn(c, 8);
    if (!c->ok)
        return bad(r, "chunk index at byte %zu is cut short", at);
    // Only chunks already opened are in the list, so an index that stands before its chunk is
    // refused.
    bool found = std::binary_search(r->chunkstarts.begin(), r->chunkstarts.end(), start);
    // The order matters: the length in the file is read only after start and length are known to
    // lie within it and to leave room for a record's head.
    if (!found || start > r->size || length > r->size - start || length < RECORD_HEAD ||
        get64(r->file + start + 1) != length - RECORD_HEAD)
        return bad(r, "chunk index at byte %zu points at a chunk of %" PRIu64 " bytes at byte %" PRIu64
                      ", which is not there", at, length, start);
    return -1;
}

} // namespace

/* ---- the writer ---- */

bool mcapopen(mcapwriter *w, FILE *file, int compression, const char *library)
{
    *w = mcapwriter{};
    w->file = file;
    w->compression = compression;
    // Ids start at 1 and index these vectors directly, so slot 0 is a placeholder that keeps them
    // in line.
    w->entries.resize(1);
    w->channelcounts.resize(1);
    emit(w, MAGIC, sizeof MAGIC);
    std::vector<unsigned char> b;
    puthead(&b, OP_HEADER, 4 + strlen(PROFILE) + 4 + strlen(library));
    putstring(&b, PROFILE);
    putstring(&b, library);
    emit(w, b);
    return !w->failed;
}

uint16_t mcapschema(mcapwriter *w, const char *name, const char *encoding, const std::string &text)
{
    // The record is built at the end of w->schemas, and only that new tail is written now;
    // mcapfinish writes the whole buffer again as a summary group. It goes straight to the file,
    // ahead of any chunk still open or packing, so readers meet the schema before messages that
    // use it. Returns 0 on failure, which is no valid id.
    uint16_t id = (uint16_t)++w->nschemas;
    size_t at = w->schemas.size();
    puthead(&w->schemas, OP_SCHEMA, 2 + 4 + strlen(name) + 4 + strlen(encoding) + 4 + text.size());
    put16(&w->schemas, id);
    putstring(&w->schemas, name);
    putstring(&w->schemas, encoding);
    putstring(&w->schemas, text.data(), text.size());
    emit(w, w->schemas.data() + at, w->schemas.size() - at);
    return w->failed ? 0 : id;
}

uint16_t mcapchannel(mcapwriter *w, uint16_t schema, const char *topic, const char *encoding)
{
    uint16_t id = (uint16_t)++w->nchannels;
    size_t at = w->channels.size();
    puthead(&w->channels, OP_CHANNEL, 2 + 2 + 4 + strlen(topic) + 4 + strlen(encoding) + 4);
    put16(&w->channels, id);
    put16(&w->channels, schema);
    putstring(&w->channels, topic);
    putstring(&w->channels, encoding);
    put32(&w->channels, 0); /* no metadata */
    emit(w, w->channels.data() + at, w->channels.size() - at);
    // Makes the slot that mcapmessage checks for: until this has run, messages on the new id are
    // refused. Entries already gathered for the open chunk are kept.
    w->entries.resize(id + 1u);
    w->channelcounts.resize(id + 1u);
    return w->failed ? 0 : id;
}

bool mcapmessage(mcapwriter *w, uint16_t channel, uint32_t sequence, uint64_t logtime, uint64_t publishtime,
                 const unsigned char *bytes, size_t size)
{
    if (channel == 0 || channel >= w->entries.size())
        return false;
    std::vector<unsigned char> &c = w->chunk;
    // The first message of a chunk sets its time range. The chunk is flushed only after it reaches
    // MCAP_CHUNK_SIZE, so room is reserved for one message beyond that, whose head takes 9 + 22 =
    // 31 bytes.
    if (c.empty()) {
        w->chunkfirst = w->chunklast = logtime;
        c.reserve(MCAP_CHUNK_SIZE + size + 64);
    }
    w->entries[channel].pairs.push_back(logtime);
    // The offset of the record's opcode within the unpacked chunk, so it must be noted before
    // puthead appends anything.
    w->entries[channel].pairs.push_back(c.size());
    puthead(&c, OP_MESSAGE, 2 + 4 + 8 + 8 + size);
    put16(&c, channel);
    put32(&c, sequence);
    put64(&c, logtime);
    put64(&c, publishtime);
    size_t at = c.size();
    c.resize(at + size);
    memcpy(c.data() + at, bytes, size);
    w->chunkfirst = std::min(w->chunkfirst, logtime);
    w->chunklast = std::max(w->chunklast, logtime);
    // The first message sets both ends, as there is no earlier time to compare with; log times may
    // come in any order after that.
    w->firsttime = w->messages == 0 ? logtime : std::min(w->firsttime, logtime);
    w->lasttime = w->messages == 0 ? logtime : std::max(w->lasttime, logtime);
    ++w->messages;
    ++w->channelcounts[channel];
    if (c.size() >= MCAP_CHUNK_SIZE)
        flushchunk(w);
    // True does not mean that the message is on disk: it may sit in a chunk not yet written, whose
    // failure shows in a later call or in mcapfinish.
    return !w->failed;
}

bool mcapfinish(mcapwriter *w)
{
    // All chunks must be out before the data end record, which closes the data section, and before
    // the statistics and chunk indexes, which count on them.
    drain(w);
    std::vector<unsigned char> b;
    puthead(&b, OP_DATA_END, 4);
    // The value is taken before this record is emitted, so it covers the file from its first byte
    // up to this record's opcode, just what mcapnext works out.
    put32(&b, w->crc);
    emit(w, b);
    // From here the running CRC belongs to the summary, so it must start again exactly where the
    // summary does.
    w->crc = 0;
    uint64_t summary = w->offset;

    std::vector<unsigned char> stats, counts, offsets;
    // Channels without messages are listed with a count of 0; each entry takes 2 + 8 bytes.
    for (size_t id = 1; id < w->channelcounts.size(); ++id) {
        put16(&counts, (unsigned)id);
        put64(&counts, w->channelcounts[id]);
    }
    // The fixed fields come to 46 bytes, so two channels, at 10 bytes each, make a body of 66.
    puthead(&stats, OP_STATISTICS, 8 + 2 + 4 * 4 + 8 + 8 + 4 + counts.size());
    put64(&stats, w->messages);
    put16(&stats, w->nschemas);
    put32(&stats, w->nchannels);
    put32(&stats, 0); /* attachments */
    put32(&stats, 0); /* metadata */
    put32(&stats, w->nchunks);
    put64(&stats, w->firsttime);
    put64(&stats, w->lasttime);
    put32(&stats, (uint32_t)counts.size());
    stats.insert(stats.end(), counts.begin(), counts.end());

    group(w, OP_SCHEMA, w->schemas, &offsets);
    group(w, OP_CHANNEL, w->channels, &offsets);
    group(w, OP_STATISTICS, stats, &offsets);
    group(w, OP_CHUNK_INDEX, w->chunkindexes, &offsets);
    uint64_t offsetstart = w->offset;
    emit(w, offsets);

    b.clear();
    // The length counts the CRC, though only the 16 bytes of offsets follow in this emit: the CRC
    // must cover them, so it is read from the writer afterwards and written on its own.
    puthead(&b, OP_FOOTER, 8 + 8 + 4);
    put64(&b, summary);
    put64(&b, offsetstart);
    emit(w, b);
    b.clear();
    put32(&b, w->crc);
    b.insert(b.end(), MAGIC, MAGIC + sizeof MAGIC);
    emit(w, b);
    // Buffered bytes may only meet an error here, so success cannot be told before the flush. The
    // file is left open for the caller.
    if (fflush(w->file) != 0) {
        w->failed = true;
        w->error = errno;
    }
    return !w->failed;
}

/* ---- the reader ---- */

bool mcapstart(mcapreader *r, const unsigned char *file, size_t size, size_t limit)
{
    // The bytes are not copied: they must stay in place while the reader is used and until
    // mcapstop has waited for its threads.
    r->file = file;
    r->size = size;
    r->at = sizeof MAGIC;
    r->limit = limit;
    r->inchunk = r->dataended = r->finished = false;
    r->chunk = nullptr;
    r->chunkat = r->chunksize = 0;
    r->chunkoffset = 0;
    r->messages = 0;
    r->schemas.clear();
    r->channels.clear();
    r->chunkstarts.clear();
    r->ahead.clear();
    r->aheadat = 0;
    r->datacrc = std::future<uint32_t>();
    r->reason[0] = '\0';
    if (size < sizeof MAGIC || memcmp(file, MAGIC, sizeof MAGIC) != 0) {
        snprintf(r->reason, sizeof r->reason, "%s", size == 0 ? "the file is empty" : "it does not start with the MCAP magic");
        r->finished = true;
        return false;
    }
    /* The data section ends with its 13-byte record just before the summary,
     * or before the footer when there is none: its CRC can be worked out
     * while the records are read. Where the guess is wrong it is left to the
     * data end record itself. */
    size_t footer = size - sizeof MAGIC - RECORD_HEAD - 20, dataend = 0;
    if (size >= 2 * sizeof MAGIC + RECORD_HEAD + 20 && file[footer] == OP_FOOTER) {
        uint64_t summary = get64(file + footer + RECORD_HEAD);
        // Without a summary the data section runs up to the footer itself.
        uint64_t end = summary != 0 ? summary : footer;
        if (end >= sizeof MAGIC + 13 && end <= footer)
            dataend = (size_t)end - 13;
    }
    // A dataend of 0 means no guess was made; the opcode check drops guesses that do not land on
    // such a record.
    if (dataend > 0 && file[dataend] == OP_DATA_END) {
        // Kept so that mcapnext uses the thread's result only for a data end record at this very
        // place.
        r->datacrcend = dataend;
        r->datacrc = std::async(std::launch::async, crcof, 0u, file, dataend);
    }
    return true;
}

int mcapnext(mcapreader *r, mcapmessageinfo *m)
{
    for (;;) {
        // An open chunk is used up before the file's next record is looked at; -1 from nextinchunk
        // means that it is, and the loop goes on in the file.
        if (r->inchunk) {
            int got = nextinchunk(r, m);
            if (got >= 0)
                return got;
            continue;
        }
        // Once finished, every further call gives the same answer: the reason is empty only after
        // a footer that passed its checks.
        if (r->finished)
            return r->reason[0] ? MCAP_BAD : MCAP_END;
        size_t at = r->at, left = r->size - at;
        if (left == 0)
            return bad(r, "the file ends at byte %zu without its footer: cut short", at);
        if (left < RECORD_HEAD)
            return bad(r, "the file ends at byte %zu, inside the opcode and length of a record: cut short", r->size);
        unsigned op = r->file[at];
        uint64_t len = get64(r->file + at + 1);
        if (at == sizeof MAGIC && op != OP_HEADER)
            return bad(r, "its first record, at byte %zu, is a %s record, not the header", at, opname(op));
        // left is at least RECORD_HEAD by now, so the subtraction cannot wrap, and len then fits
        // in size_t.
        if (len > left - RECORD_HEAD)
            return bad(r, "the %s record at byte %zu declares %" PRIu64 " bytes, but the file has %zu after it: "
                          "cut short, or a wrong length", opname(op), at, len, left - RECORD_HEAD);
        // Set before the record is handled because footer and lookahead both take r->at as the
        // first byte after it.
        r->at = at + RECORD_HEAD + (size_t)len;
        cursor c = {r->file + at + RECORD_HEAD, (size_t)len, true};
        int got = -1;
        switch (op) {
        case OP_FOOTER:
            return footer(r, &c, at);
        case OP_SCHEMA:
            if (!keepschema(r, &c))
                return bad(r, "the schema record at byte %zu is cut short", at);
            break;
        case OP_CHANNEL:
            if (!keepchannel(r, &c))
                return bad(r, "the channel record at byte %zu is cut short", at);
            break;
        case OP_MESSAGE:
            if (!readmessage(&c, m))
                return bad(r, "the message record at byte %zu is cut short", at);
            m->at = at;
            ++r->messages;
            return MCAP_MESSAGE;
        case OP_CHUNK:
            got = openchunk(r, &c, at);
            if (got == MCAP_BAD)
                return got;
            break;
        case OP_MESSAGE_INDEX: {
            getn(&c, 2);
            uint64_t n = getn(&c, 4);
            // The entries must fill the record, each a log time and an offset of eight bytes. The
            // offsets themselves are not followed, as messages are read in file order.
            if (!c.ok || n != c.n || n % 16 != 0)
                return bad(r, "the message index record at byte %zu does not hold whole entries", at);
            break;
        }
        case OP_CHUNK_INDEX:
            got = checkchunkindex(r, &c, at);
            if (got == MCAP_BAD)
                return got;
            break;
        case OP_STATISTICS: {
            uint64_t count = getn(&c, 8);
            if (!c.ok)
                return bad(r, "the statistics record at byte %zu is cut short", at);
            // Compares with the messages returned so far, in chunks and outside them, so it holds
            // only when the statistics come after all of them, as in the summary.
            if (count != r->messages)
                return bad(r, "the statistics record at byte %zu counts %" PRIu64 " messages, but the file holds %" PRIu64,
                           at, count, r->messages);
            break;
        }
        case OP_DATA_END: {
            uint32_t crc = (uint32_t)getn(&c, 4);
            if (!c.ok)
                return bad(r, "the data end record at byte %zu is cut short", at);
            uint32_t whole = 0;
            // The CRC started in mcapstart serves only if its guess was this record; get() may
            // wait for it. Otherwise it is worked out here over the same bytes, and a stored 0
            // skips the work.
            if (crc != 0 && r->datacrc.valid() && r->datacrcend == at)
                whole = r->datacrc.get();
            else if (crc != 0)
                whole = crcof(0, r->file, at);
            if (crc != 0 && whole != crc)
                return bad(r, "the data section, up to byte %zu, does not match its CRC", at);
            r->dataended = true;
            break;
        }
        default:
            break; /* the header, attachments, metadata and their indexes, and records yet to come */
        }
    }
}

// Call this before the file's bytes are released, also when reading stopped early, since threads
// may still be reading them.
void mcapstop(mcapreader *r)
{
    /* A future of std::async waits for its thread as it goes. */
    r->ahead.clear();
    r->datacrc = std::future<uint32_t>();
}

// The pointer leads into the reader's own list: a later mcapnext may overwrite the entry or move
// the list, so copy what must last.
const mcapchannelinfo *mcapchannelof(const mcapreader *r, uint16_t id)
{
    for (const mcapchannelinfo &c : r->channels)
        if (c.id == id)
            return &c;
    return nullptr;
}

// Null when no schema of that id has been read so far; the pointer lasts no longer than one from
// mcapchannelof.
const mcapschemainfo *mcapschemaof(const mcapreader *r, uint16_t id)
{
    for (const mcapschemainfo &s : r->schemas)
        if (s.id == id)
            return &s;
    return nullptr;
}
