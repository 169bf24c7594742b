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

const unsigned char MAGIC[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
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
enum { RECORD_HEAD = 9 };   /* opcode and length */
/* zstd's default: a scan's floats pack to 36% (level 1: 54%, at twice the speed). */
const int ZSTD_LEVEL = 3;
const char *const PROFILE = "ros2";

uint32_t crcof(uint32_t crc, const unsigned char *p, size_t n)
{
    /* zlib takes its lengths in 32 bits. */
    while (n > 0) {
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
    put8(b, op);
    put64(b, n);
}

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

const char *compressionname(int compression)
{
    return compression == MCAP_ZSTD ? "zstd" : compression == MCAP_LZ4 ? "lz4" : "";
}

/* A chunk's records compressed as asked, with their CRC: run on a thread of
 * its own, it touches nothing but its records. */
mcappacked pack(int compression, std::vector<unsigned char> c)
{
    mcappacked p;
    p.size = c.size();
    p.crc = crcof(0, c.data(), c.size());
    p.ok = true;
    if (compression == MCAP_ZSTD) {
        p.records.resize(ZSTD_compressBound(c.size()));
        size_t n = ZSTD_compress(p.records.data(), p.records.size(), c.data(), c.size(), ZSTD_LEVEL);
        p.ok = !ZSTD_isError(n);
        p.records.resize(p.ok ? n : 0);
    } else if (compression == MCAP_LZ4) {
        LZ4F_preferences_t prefs;
        memset(&prefs, 0, sizeof prefs);
        prefs.frameInfo.contentSize = c.size();
        p.records.resize(LZ4F_compressFrameBound(c.size(), &prefs));
        size_t n = LZ4F_compressFrame(p.records.data(), p.records.size(), c.data(), c.size(), &prefs);
        p.ok = !LZ4F_isError(n);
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
    uint64_t body = 8 + 8 + 8 + 4 + 4 + strlen(name) + 8 + records.size();
    puthead(&head, OP_CHUNK, body);
    put64(&head, done.first);
    put64(&head, done.last);
    put64(&head, p.size);
    put32(&head, p.crc);
    putstring(&head, name);
    put64(&head, records.size());
    uint64_t chunkstart = w->offset;
    emit(w, head);
    emit(w, records);
    uint64_t indexstart = w->offset;

    std::vector<unsigned char> map, index;
    for (size_t id = 0; id < done.entries.size(); ++id) {
        const std::vector<uint64_t> &pairs = done.entries[id].pairs;
        if (pairs.empty())
            continue;
        put16(&map, (unsigned)id);
        put64(&map, w->offset);
        index.clear();
        puthead(&index, OP_MESSAGE_INDEX, 2 + 4 + 8 * pairs.size());
        put16(&index, (unsigned)id);
        put32(&index, (uint32_t)(8 * pairs.size()));
        for (uint64_t v : pairs)
            put64(&index, v);
        emit(w, index);
    }

    std::vector<unsigned char> &ci = w->chunkindexes;
    puthead(&ci, OP_CHUNK_INDEX, 8 * 4 + 4 + map.size() + 8 + 4 + strlen(name) + 8 + 8);
    put64(&ci, done.first);
    put64(&ci, done.last);
    put64(&ci, chunkstart);
    put64(&ci, indexstart - chunkstart);
    put32(&ci, (uint32_t)map.size());
    ci.insert(ci.end(), map.begin(), map.end());
    put64(&ci, w->offset - indexstart);
    putstring(&ci, name);
    put64(&ci, records.size());
    put64(&ci, p.size);
    ++w->nchunks;
}

/* The open chunk to a packing thread; the oldest written when enough wait. */
void flushchunk(mcapwriter *w)
{
    if (!w->chunk.empty()) {
        mcapchunk c;
        c.first = w->chunkfirst;
        c.last = w->chunklast;
        c.entries.resize(w->entries.size());
        for (size_t id = 0; id < w->entries.size(); ++id)
            c.entries[id].pairs.swap(w->entries[id].pairs);
        c.packed = std::async(std::launch::async, pack, w->compression, std::move(w->chunk));
        w->chunk = std::vector<unsigned char>();
        w->packing.push_back(std::move(c));
    }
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
    if (records.empty())
        return;
    puthead(offsets, OP_SUMMARY_OFFSET, 1 + 8 + 8);
    put8(offsets, op);
    put64(offsets, w->offset);
    put64(offsets, records.size());
    emit(w, records);
}

/* ---- reading ---- */

/* A field-by-field reader of one record's body: a field that does not fit
 * leaves ok false, and every later field reads as zero. */
struct cursor {
    const unsigned char *p;
    size_t n;
    bool ok;
};
bool take(cursor *c, size_t n)
{
    if (!c->ok || c->n < n) {
        c->ok = false;
        return false;
    }
    return true;
}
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
    uint64_t len = getn(c, 4);
    if (!take(c, (size_t)len))
        return false;
    *p = c->p;
    *n = (size_t)len;
    c->p += len;
    c->n -= (size_t)len;
    return true;
}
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

/* Ends the reading with the reason: damaged, or a file that may be sound
 * but is beyond what this reader holds. */
int stopreading(mcapreader *r, bool damaged, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
int stopreading(mcapreader *r, bool damaged, const char *format, va_list args)
{
    vsnprintf(r->reason, sizeof r->reason, format, args);
    r->inchunk = false;
    r->finished = true;
    r->damaged = damaged;
    return MCAP_BAD;
}
int bad(mcapreader *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bad(mcapreader *r, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = stopreading(r, true, format, args);
    va_end(args);
    return status;
}
int refuse(mcapreader *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
int refuse(mcapreader *r, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = stopreading(r, false, format, args);
    va_end(args);
    return status;
}

/* Where a schema or channel record stands, for a message. */
std::string placeof(uint64_t at, bool inchunk)
{
    char b[64];
    snprintf(b, sizeof b, inchunk ? "in the chunk at byte %" PRIu64 : "at byte %" PRIu64, at);
    return b;
}

/* Schema and channel records, wherever they stand, found again by id at
 * once. The format lets a record be repeated but an id name one thing: a
 * repeat that differs is refused, naming both. False, with reason set when
 * it is that, or else when the record is cut short. */
bool keepschema(mcapreader *r, cursor *c, uint64_t at, bool inchunk)
{
    mcapschemainfo s;
    s.id = (uint16_t)getn(c, 2);
    s.name = getstring(c);
    s.encoding = getstring(c);
    s.text = getstring(c);
    s.at = at;
    s.inchunk = inchunk;
    if (!c->ok)
        return false;
    /* Grown to the largest id met, so that a start costs nothing. */
    if (s.id >= r->schemaat.size())
        r->schemaat.resize((size_t)s.id + 1, -1);
    int32_t k = r->schemaat[s.id];
    if (k < 0) {
        r->schemaat[s.id] = (int32_t)r->schemas.size();
        r->schemas.push_back(s);
        return true;
    }
    const mcapschemainfo &old = r->schemas[(size_t)k];
    if (old.name == s.name && old.encoding == s.encoding && old.text == s.text)
        return true;
    bad(r, "schema %u is declared twice, differently: %.60s (%.20s) %s and %.60s (%.20s) %s", s.id, old.name.c_str(),
        old.encoding.c_str(), placeof(old.at, old.inchunk).c_str(), s.name.c_str(), s.encoding.c_str(),
        placeof(at, inchunk).c_str());
    return false;
}
bool keepchannel(mcapreader *r, cursor *c, uint64_t at, bool inchunk)
{
    mcapchannelinfo ch;
    ch.id = (uint16_t)getn(c, 2);
    ch.schema = (uint16_t)getn(c, 2);
    ch.topic = getstring(c);
    ch.encoding = getstring(c);
    ch.at = at;
    ch.inchunk = inchunk;
    const unsigned char *meta;
    size_t metasize;
    getbytes(c, &meta, &metasize);
    if (!c->ok)
        return false;
    /* Grown to the largest id met, so that a start costs nothing. */
    if (ch.id >= r->channelat.size())
        r->channelat.resize((size_t)ch.id + 1, -1);
    int32_t k = r->channelat[ch.id];
    if (k < 0) {
        r->channelat[ch.id] = (int32_t)r->channels.size();
        r->channels.push_back(ch);
        return true;
    }
    const mcapchannelinfo &old = r->channels[(size_t)k];
    if (old.topic == ch.topic && old.schema == ch.schema && old.encoding == ch.encoding)
        return true;
    bad(r, "channel %u is declared twice, differently: topic %.60s of schema %u (%.20s) %s and topic %.60s of "
           "schema %u (%.20s) %s",
        ch.id, old.topic.c_str(), old.schema, old.encoding.c_str(), placeof(old.at, old.inchunk).c_str(),
        ch.topic.c_str(), ch.schema, ch.encoding.c_str(), placeof(at, inchunk).c_str());
    return false;
}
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
    out.resize(std::min(declared, std::max((size_t)1 << 16, 4 * n)));
    ZSTD_DCtx *z = nullptr;
    LZ4F_dctx *l = nullptr;
    if (zstd ? !(z = ZSTD_createDCtx()) : LZ4F_isError(LZ4F_createDecompressionContext(&l, LZ4F_VERSION)))
        return false;
    size_t made = 0, used = 0;
    bool done = false;
    for (;;) {
        if (made == out.size() && out.size() < declared)
            out.resize(std::min(declared, 2 * out.size()));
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
            size_t insize = n - used, outsize = out.size() - made;
            ret = LZ4F_decompress(l, out.data() + made, &outsize, in + used, &insize, nullptr);
            if (LZ4F_isError(ret))
                break;
            used += insize;
            made += outsize;
        }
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
    return done && made == declared;
}

/* how: "zstd", "lz4", or "" for records that stay where they are, whose
 * CRC alone is worked out. */
mcapunpacked unpack(std::string how, const unsigned char *in, size_t n, size_t declared)
{
    mcapunpacked u;
    if (how.empty()) {
        u.ok = true;
        u.crc = crcof(0, in, n);
        return u;
    }
    u.ok = unpackbytes(how == "zstd", in, n, declared, &u.records);
    u.crc = u.ok ? crcof(0, u.records.data(), u.records.size()) : 0;
    return u;
}

/* A chunk's fields before its records, as far as they fit its record. */
struct chunkhead {
    uint64_t start, end; /* the log times of its messages */
    uint64_t declared, packedsize;
    uint32_t crc;
    std::string how;
    const unsigned char *records;
    bool ok;
};
chunkhead readchunkhead(cursor *c)
{
    chunkhead h;
    h.start = getn(c, 8);
    h.end = getn(c, 8);
    h.declared = getn(c, 8);
    h.crc = (uint32_t)getn(c, 4);
    h.how = getstring(c);
    h.packedsize = getn(c, 8);
    h.records = c->p;
    h.ok = c->ok && h.packedsize == c->n;
    return h;
}

/* The compressed chunks that follow the open one, with nothing but their
 * message indexes between, start unpacking, as long as their declared sizes
 * stay within MCAP_AHEAD_BYTES together; anything doubtful is left to be
 * read, and reported, in its turn. */
void lookahead(mcapreader *r)
{
    size_t at = std::max(r->at, r->aheadat);
    while (r->ahead.size() < MCAP_UNPACKING && r->size - at >= RECORD_HEAD) {
        uint64_t len = get64(r->file + at + 1);
        unsigned op = r->file[at];
        if (len > r->size - at - RECORD_HEAD || (op != OP_CHUNK && op != OP_MESSAGE_INDEX))
            return;
        if (op == OP_CHUNK) {
            cursor c = {r->file + at + RECORD_HEAD, (size_t)len, true};
            chunkhead h = readchunkhead(&c);
            if (!h.ok || h.declared > r->limit || (h.how != "zstd" && h.how != "lz4" && h.how != "") ||
                (h.how.empty() && h.declared != h.packedsize))
                return;
            uint64_t bytes = h.how.empty() ? 0 : h.declared;
            if (r->aheadbytes + bytes > MCAP_AHEAD_BYTES)
                return;
            r->aheadbytes += bytes;
            r->ahead.push_back({at, bytes, std::async(std::launch::async, unpack, h.how, h.records,
                                                      (size_t)h.packedsize, (size_t)h.declared)});
        }
        at += RECORD_HEAD + (size_t)len;
        r->aheadat = at;
    }
}

/* The records of a chunk at chunkat: each within the records, its schemas
 * and channels kept, its messages listed in the file's order. */
bool scanchunk(mcapreader *r, const unsigned char *records, size_t size, uint64_t chunkat, bool keep,
               std::vector<mcapentry> *entries)
{
    entries->clear();
    for (size_t at = 0; at < size;) {
        size_t left = size - at;
        if (left < RECORD_HEAD)
            return bad(r, "chunk at byte %" PRIu64 ": its records end in %zu stray bytes at byte %zu of them", chunkat,
                       left, at), false;
        const unsigned char *p = records + at;
        uint64_t len = get64(p + 1);
        if (len > left - RECORD_HEAD)
            return bad(r, "chunk at byte %" PRIu64 ": the %s record at byte %zu of its records declares %" PRIu64
                          " bytes, but the chunk has %zu after it", chunkat, opname(p[0]), at, len,
                       left - RECORD_HEAD), false;
        cursor c = {p + RECORD_HEAD, (size_t)len, true};
        bool ok = true;
        if (p[0] == OP_SCHEMA && keep)
            ok = keepschema(r, &c, chunkat, true);
        else if (p[0] == OP_CHANNEL && keep)
            ok = keepchannel(r, &c, chunkat, true);
        else if (p[0] == OP_MESSAGE) {
            mcapmessageinfo m;
            ok = readmessage(&c, &m);
            if (ok)
                entries->push_back({m.logtime, at, (size_t)len, chunkat, false});
        }
        if (!ok) {
            if (!r->reason[0])
                bad(r, "chunk at byte %" PRIu64 ": the %s record at byte %zu of its records is cut short", chunkat,
                    opname(p[0]), at);
            return false;
        }
        at += RECORD_HEAD + (size_t)len;
    }
    return true;
}

/* In log-time order, equal times in the order of the records. */
void sortentries(std::vector<mcapentry> *entries)
{
    std::stable_sort(entries->begin(), entries->end(),
                     [](const mcapentry &a, const mcapentry &b) { return a.logtime < b.logtime; });
}

/* A chunk record's checks before anything is unpacked; its head into h. */
int checkchunk(mcapreader *r, cursor *c, uint64_t at, chunkhead *h)
{
    *h = readchunkhead(c);
    if (!h->ok)
        return bad(r, "chunk at byte %" PRIu64 ": its records' length %" PRIu64 " is not what its record holds", at,
                   h->packedsize);
    if (h->declared > r->limit)
        return bad(r, "chunk %zu, at byte %" PRIu64 ", declares %" PRIu64 " bytes of records, beyond the %zu this "
                      "reader unpacks", r->chunkstarts.size() + 1, at, h->declared, r->limit);
    if (h->how != "zstd" && h->how != "lz4" && h->how != "")
        return bad(r, "chunk at byte %" PRIu64 ": compression '%.40s' is not one this reader knows (zstd, lz4)", at,
                   h->how.c_str());
    if (h->how.empty() && h->declared != h->packedsize)
        return bad(r, "chunk at byte %" PRIu64 ": uncompressed, yet it declares %" PRIu64 " bytes for %" PRIu64, at,
                   h->declared, h->packedsize);
    return -1;
}

/* A chunk's records, unpacked (into out) when compressed, with their CRC checked. */
const unsigned char *chunkrecordsof(mcapreader *r, const chunkhead &h, uint64_t at, mcapunpacked u,
                                    std::vector<unsigned char> *out)
{
    if (!u.ok)
        return bad(r, "chunk at byte %" PRIu64 ": its %s data does not unpack to the %" PRIu64 " bytes it declares", at,
                   h.how.c_str(), h.declared), nullptr;
    if (h.crc != 0 && u.crc != h.crc)
        return bad(r, "chunk at byte %" PRIu64 ": its records do not match their CRC", at), nullptr;
    if (h.how.empty())
        return h.records;
    *out = std::move(u.records);
    /* An empty vector's data may be null: the records still have a place. */
    return out->empty() ? h.records : out->data();
}

/* A chunk record: opens its records for mcapnext. */
int openchunk(mcapreader *r, cursor *c, uint64_t at)
{
    chunkhead h;
    if (checkchunk(r, c, at, &h) == MCAP_BAD)
        return MCAP_BAD;
    /* The last chunk's records go before the next are taken. */
    r->unpacked = std::vector<unsigned char>();
    mcapunpacked u;
    if (!r->ahead.empty() && r->ahead.front().at == at) {
        u = r->ahead.front().unpacked.get();
        r->aheadbytes -= r->ahead.front().declared;
        r->ahead.pop_front();
    } else {
        u = unpack(h.how, h.records, (size_t)h.packedsize, (size_t)h.declared);
    }
    lookahead(r);
    r->chunk = chunkrecordsof(r, h, at, std::move(u), &r->unpacked);
    if (!r->chunk)
        return MCAP_BAD;
    r->chunksize = (size_t)h.declared;
    if (!scanchunk(r, r->chunk, r->chunksize, at, true, &r->entries))
        return MCAP_BAD;
    /* Readers that seek by time trust these: the reference reader refuses
     * what lies outside them. */
    for (const mcapentry &e : r->entries)
        if (e.logtime < h.start || e.logtime > h.end)
            return bad(r, "chunk at byte %" PRIu64 ": a message at byte %zu of its records has log time %" PRIu64
                          ", outside the chunk's %" PRIu64 " to %" PRIu64, at, e.offset, e.logtime, h.start, h.end);
    if (r->logorder)
        sortentries(&r->entries);
    r->entryat = 0;
    r->chunkoffset = at;
    r->inchunk = true;
    r->chunkstarts.push_back(at);
    return MCAP_MESSAGE;
}

/* The next message of the open chunk. */
int nextinchunk(mcapreader *r, mcapmessageinfo *m)
{
    if (r->entryat < r->entries.size()) {
        const mcapentry &e = r->entries[r->entryat++];
        cursor c = {r->chunk + e.offset + RECORD_HEAD, e.size, true};
        readmessage(&c, m);
        m->at = r->chunkoffset;
        ++r->messages;
        return MCAP_MESSAGE;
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
    size_t end = r->at;
    if (r->size - end != sizeof MAGIC || memcmp(r->file + end, MAGIC, sizeof MAGIC) != 0)
        return bad(r, "footer at byte %zu: the file %s", at,
                   r->size - end < sizeof MAGIC ? "ends before its closing magic: cut short"
                                                : "goes on after it with something other than the closing magic");
    if (summary > at || offsets > at || (offsets != 0 && offsets < summary))
        return bad(r, "footer at byte %zu: its summary at byte %" PRIu64 " and summary offsets at byte %" PRIu64
                      " are not within the file before it", at, summary, offsets);
    if (summary != 0 && crc != 0 && crcof(0, r->file + summary, at + RECORD_HEAD + 16 - (size_t)summary) != crc)
        return bad(r, "footer at byte %zu: the summary from byte %" PRIu64 " does not match its CRC", at, summary);
    r->finished = true;
    return MCAP_END;
}

/* A chunk index must name a chunk that is there, and describe it as its
 * record does: readers that seek go by the index alone. */
int checkchunkindex(mcapreader *r, cursor *c, size_t at)
{
    uint64_t first = getn(c, 8), last = getn(c, 8);
    uint64_t start = getn(c, 8), length = getn(c, 8);
    const unsigned char *map;
    size_t mapsize;
    getbytes(c, &map, &mapsize);
    getn(c, 8); /* the message indexes' length */
    std::string how = getstring(c);
    uint64_t packed = getn(c, 8), declared = getn(c, 8);
    if (!c->ok)
        return bad(r, "chunk index at byte %zu is cut short", at);
    bool found = std::binary_search(r->chunkstarts.begin(), r->chunkstarts.end(), start);
    if (!found || start > r->size || length > r->size - start || length < RECORD_HEAD ||
        get64(r->file + start + 1) != length - RECORD_HEAD)
        return bad(r, "chunk index at byte %zu points at a chunk of %" PRIu64 " bytes at byte %" PRIu64
                      ", which is not there", at, length, start);
    cursor record = {r->file + start + RECORD_HEAD, (size_t)(length - RECORD_HEAD), true};
    chunkhead h = readchunkhead(&record);
    if (h.start != first || h.end != last || h.how != how || h.packedsize != packed || h.declared != declared)
        return bad(r, "chunk index at byte %zu describes the chunk at byte %" PRIu64 " otherwise than its record: "
                      "times %" PRIu64 " to %" PRIu64 ", %.20s, %" PRIu64 " bytes for %" PRIu64 " against %" PRIu64
                      " to %" PRIu64 ", %.20s, %" PRIu64 " for %" PRIu64,
                   at, start, first, last, how.c_str(), packed, declared, h.start, h.end, h.how.c_str(),
                   h.packedsize, h.declared);
    return -1;
}

} // namespace

/* ---- the writer ---- */

bool mcapopen(mcapwriter *w, FILE *file, int compression, const char *library)
{
    *w = mcapwriter{};
    w->file = file;
    w->compression = compression;
    w->entries.resize(1);
    w->channelcounts.resize(1);
    w->chunksize = MCAP_CHUNK_SIZE;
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

uint16_t mcapchannel(mcapwriter *w, uint16_t schema, const char *topic, const char *encoding,
                     const mcapmetadata &metadata)
{
    uint16_t id = (uint16_t)++w->nchannels;
    size_t at = w->channels.size();
    std::vector<unsigned char> map;
    for (const auto &kv : metadata) {
        putstring(&map, kv.first.data(), kv.first.size());
        putstring(&map, kv.second.data(), kv.second.size());
    }
    puthead(&w->channels, OP_CHANNEL, 2 + 2 + 4 + strlen(topic) + 4 + strlen(encoding) + 4 + map.size());
    put16(&w->channels, id);
    put16(&w->channels, schema);
    putstring(&w->channels, topic);
    putstring(&w->channels, encoding);
    put32(&w->channels, (uint32_t)map.size());
    w->channels.insert(w->channels.end(), map.begin(), map.end());
    emit(w, w->channels.data() + at, w->channels.size() - at);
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
    if (c.empty()) {
        w->chunkfirst = w->chunklast = logtime;
        c.reserve(w->chunksize + size + 64);
    }
    w->entries[channel].pairs.push_back(logtime);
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
    w->firsttime = w->messages == 0 ? logtime : std::min(w->firsttime, logtime);
    w->lasttime = w->messages == 0 ? logtime : std::max(w->lasttime, logtime);
    ++w->messages;
    ++w->channelcounts[channel];
    if (c.size() >= w->chunksize)
        flushchunk(w);
    return !w->failed;
}

bool mcapfinish(mcapwriter *w)
{
    drain(w);
    std::vector<unsigned char> b;
    puthead(&b, OP_DATA_END, 4);
    put32(&b, w->crc);
    emit(w, b);
    w->crc = 0;
    uint64_t summary = w->offset;

    std::vector<unsigned char> stats, counts, offsets;
    for (size_t id = 1; id < w->channelcounts.size(); ++id) {
        put16(&counts, (unsigned)id);
        put64(&counts, w->channelcounts[id]);
    }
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
    puthead(&b, OP_FOOTER, 8 + 8 + 4);
    put64(&b, summary);
    put64(&b, offsetstart);
    emit(w, b);
    b.clear();
    put32(&b, w->crc);
    b.insert(b.end(), MAGIC, MAGIC + sizeof MAGIC);
    emit(w, b);
    if (fflush(w->file) != 0) {
        w->failed = true;
        w->error = errno;
    }
    return !w->failed;
}

/* ---- the reader ---- */

namespace {

/* The walk from the first record, with nothing of it kept but the schemas
 * and channels, which come back the same. */
void rewind(mcapreader *r)
{
    mcapstop(r);
    r->at = sizeof MAGIC;
    r->inchunk = r->dataended = r->finished = false;
    r->chunk = nullptr;
    r->unpacked = std::vector<unsigned char>();
    r->chunkat = r->chunksize = 0;
    r->chunkoffset = 0;
    r->messages = r->bare = 0;
    r->chunkstarts.clear();
    r->entries.clear();
    r->entryat = 0;
    r->aheadat = 0;
}

/* The chunk indexes of the summary, where the footer puts one; nothing
 * where anything of it is doubtful, which the walk reports in its turn. */
std::vector<mcapchunkref> chunkindexes(const unsigned char *file, size_t size)
{
    std::vector<mcapchunkref> refs;
    if (size < 2 * sizeof MAGIC + RECORD_HEAD + 20)
        return refs;
    size_t footer = size - sizeof MAGIC - RECORD_HEAD - 20;
    if (file[footer] != OP_FOOTER)
        return refs;
    uint64_t summary = get64(file + footer + RECORD_HEAD);
    if (summary < sizeof MAGIC || summary > footer)
        return refs;
    for (size_t at = (size_t)summary; at < footer;) {
        uint64_t len = get64(file + at + 1);
        if (footer - at < RECORD_HEAD || len > footer - at - RECORD_HEAD)
            return std::vector<mcapchunkref>();
        cursor c = {file + at + RECORD_HEAD, (size_t)len, true};
        if (file[at] == OP_CHUNK_INDEX) {
            mcapchunkref ref;
            ref.start = getn(&c, 8);
            ref.end = getn(&c, 8);
            ref.at = getn(&c, 8);
            if (!c.ok || ref.start > ref.end)
                return std::vector<mcapchunkref>();
            refs.push_back(ref);
        }
        at += RECORD_HEAD + (size_t)len;
    }
    return refs;
}

/* Whether chunks one after another in the file follow one another in time. */
bool inturn(std::vector<mcapchunkref> refs)
{
    std::sort(refs.begin(), refs.end(), [](const mcapchunkref &a, const mcapchunkref &b) { return a.at < b.at; });
    for (size_t k = 1; k < refs.size(); ++k)
        if (refs[k].start < refs[k - 1].end || refs[k].at == refs[k - 1].at)
            return false;
    return true;
}

} // namespace

bool mcapstart(mcapreader *r, const unsigned char *file, size_t size, size_t limit, bool logorder)
{
    r->file = file;
    r->size = size;
    r->limit = limit;
    r->schemas.clear();
    r->channels.clear();
    r->schemaat.clear();
    r->channelat.clear();
    rewind(r);
    r->datacrc = std::future<uint32_t>();
    r->reason[0] = '\0';
    r->damaged = false;
    r->logorder = logorder;
    r->phase = MCAP_WALK;
    r->heldlimit = MCAP_HELD;
    r->lasttime = 0;
    r->handed = false;
    r->plan.clear();
    r->planat = 0;
    r->heap.clear();
    r->freeslots.clear();
    r->mergingbytes = 0;
    r->done = SIZE_MAX;
    r->heldat = 0;
    r->heldall = r->inorder = true;
    if (size < sizeof MAGIC || memcmp(file, MAGIC, sizeof MAGIC) != 0) {
        snprintf(r->reason, sizeof r->reason, "%s", size == 0 ? "the file is empty" : "it does not start with the MCAP magic");
        r->finished = true;
        return false;
    }
    if (logorder) {
        r->plan = chunkindexes(file, size);
        if (r->plan.empty())
            r->phase = MCAP_COLLECT;
        else if (!inturn(r->plan))
            r->phase = MCAP_VALIDATE;
    }
    /* The data section ends with its 13-byte record just before the summary,
     * or before the footer when there is none: its CRC can be worked out
     * while the records are read. Where the guess is wrong it is left to the
     * data end record itself. */
    size_t footer = size - sizeof MAGIC - RECORD_HEAD - 20, dataend = 0;
    if (size >= 2 * sizeof MAGIC + RECORD_HEAD + 20 && file[footer] == OP_FOOTER) {
        uint64_t summary = get64(file + footer + RECORD_HEAD);
        uint64_t end = summary != 0 ? summary : footer;
        if (end >= sizeof MAGIC + 13 && end <= footer)
            dataend = (size_t)end - 13;
    }
    if (dataend > 0 && file[dataend] == OP_DATA_END) {
        r->datacrcend = dataend;
        r->datacrc = std::async(std::launch::async, crcof, 0u, file, dataend);
    }
    return true;
}

/* The next message in the file's order (each chunk's sorted in log-time
 * order): mcapnext's first form. */
static int walk(mcapreader *r, mcapmessageinfo *m)
{
    for (;;) {
        if (r->inchunk) {
            int got = nextinchunk(r, m);
            if (got >= 0)
                return got;
            continue;
        }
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
        if (len > left - RECORD_HEAD)
            return bad(r, "the %s record at byte %zu declares %" PRIu64 " bytes, but the file has %zu after it: "
                          "cut short, or a wrong length", opname(op), at, len, left - RECORD_HEAD);
        r->at = at + RECORD_HEAD + (size_t)len;
        cursor c = {r->file + at + RECORD_HEAD, (size_t)len, true};
        int got = -1;
        switch (op) {
        case OP_FOOTER:
            return footer(r, &c, at);
        case OP_SCHEMA:
            if (!keepschema(r, &c, at, false))
                return r->reason[0] ? MCAP_BAD : bad(r, "the schema record at byte %zu is cut short", at);
            break;
        case OP_CHANNEL:
            if (!keepchannel(r, &c, at, false))
                return r->reason[0] ? MCAP_BAD : bad(r, "the channel record at byte %zu is cut short", at);
            break;
        case OP_MESSAGE:
            if (!readmessage(&c, m))
                return bad(r, "the message record at byte %zu is cut short", at);
            m->at = at;
            ++r->messages;
            ++r->bare;
            return MCAP_MESSAGE;
        case OP_CHUNK:
            got = openchunk(r, &c, at);
            if (got == MCAP_BAD)
                return got;
            break;
        case OP_MESSAGE_INDEX: {
            getn(&c, 2);
            uint64_t n = getn(&c, 4);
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

namespace {

/* A message handed out in log-time order: one before the last is the
 * summary's promise broken. */
int inorder(mcapreader *r, mcapmessageinfo *m)
{
    if (r->handed && m->logtime < r->lasttime)
        return bad(r, "the message at byte %" PRIu64 " has log time %" PRIu64 ", before the %" PRIu64 " of one ahead "
                      "of it, though the summary's chunk indexes put their chunks in order of time",
                   m->at, m->logtime, r->lasttime);
    r->handed = true;
    r->lasttime = m->logtime;
    return MCAP_MESSAGE;
}

/* The first walk of a file without chunk indexes: its messages copied while
 * they fit in heldlimit, then sorted, or walked again when they came in
 * order; refused when they need sorting and did not fit. */
int collect(mcapreader *r)
{
    mcapmessageinfo m;
    int got;
    while ((got = walk(r, &m)) == MCAP_MESSAGE) {
        if (r->handed && m.logtime < r->lasttime)
            r->inorder = false;
        r->handed = true;
        r->lasttime = std::max(r->lasttime, m.logtime);
        if (!r->heldall)
            continue;
        size_t body = 22 + m.size;
        /* A body that lies in the file (outside chunks, or in an uncompressed
         * one) is read there again; only unpacked ones are copied. */
        const unsigned char *start = m.bytes - 22;
        bool infile = (uintptr_t)start - (uintptr_t)r->file < r->size;
        std::vector<unsigned char> &b = r->heldbytes;
        size_t used = b.capacity() + r->held.capacity() * sizeof(mcapentry);
        if (used + (infile ? 0 : body) + sizeof(mcapentry) > r->heldlimit) {
            r->heldall = false;
            r->heldbytes = std::vector<unsigned char>();
            r->held = std::vector<mcapentry>();
            continue;
        }
        if (infile) {
            r->held.push_back({m.logtime, (size_t)(start - r->file), body, m.at, true});
            continue;
        }
        /* Grown by hand, so that doubling never takes it past the limit. */
        if (b.size() + body > b.capacity())
            b.reserve(std::max(b.size() + body, std::min(2 * b.capacity(), r->heldlimit - used + b.capacity())));
        size_t offset = b.size();
        put16(&b, m.channel);
        put32(&b, m.sequence);
        put64(&b, m.logtime);
        put64(&b, m.publishtime);
        b.insert(b.end(), m.bytes, m.bytes + m.size);
        r->held.push_back({m.logtime, offset, body, m.at, false});
    }
    if (got == MCAP_BAD)
        return got;
    if (!r->inorder && !r->heldall)
        return refuse(r, "its messages are out of log-time order, and without a summary's chunk indexes to read its "
                         "chunks in order by they are to be sorted in memory, which takes more than the %zu MiB "
                         "this reader holds", r->heldlimit >> 20);
    r->handed = false;
    r->lasttime = 0;
    if (r->heldall) {
        sortentries(&r->held);
        r->phase = MCAP_SORTED;
        r->finished = false;
        return -1;
    }
    /* In order already, but too many to hold: read again as they are. */
    rewind(r);
    r->phase = MCAP_WALK;
    return -1;
}

/* After the checking walk: the chunk indexes, which the walk found pointing
 * at chunks, must name every chunk, and no message may stand outside one. */
int planmerge(mcapreader *r)
{
    mcapmessageinfo m;
    int got;
    while ((got = walk(r, &m)) == MCAP_MESSAGE)
        ;
    if (got == MCAP_BAD)
        return got;
    std::vector<uint64_t> named;
    for (const mcapchunkref &c : r->plan)
        named.push_back(c.at);
    std::sort(named.begin(), named.end());
    if (r->bare > 0 || named != r->chunkstarts)
        return bad(r, "its summary's chunk indexes name %zu chunks, not the %zu chunks it holds%s, and its messages "
                      "are out of log-time order", r->plan.size(), r->chunkstarts.size(),
                   r->bare > 0 ? " beside messages outside any chunk" : "");
    std::stable_sort(r->plan.begin(), r->plan.end(), [](const mcapchunkref &a, const mcapchunkref &b) {
        return a.start < b.start || (a.start == b.start && a.at < b.at);
    });
    r->planat = 0;
    r->phase = MCAP_MERGE;
    r->finished = false;
    return -1;
}

/* The heap's order: the smallest log time on top, then the file's order. */
struct later {
    const mcapreader *r;
    bool operator()(size_t a, size_t b) const
    {
        const mcapmerging &x = r->merging[a], &y = r->merging[b];
        const mcapentry &p = x.entries[x.next], &q = y.entries[y.next];
        if (p.logtime != q.logtime)
            return p.logtime > q.logtime;
        return x.at != y.at ? x.at > y.at : p.offset > q.offset;
    }
};

/* The next chunk by start time, its messages sorted into a slot of the heap. */
int openmerging(mcapreader *r)
{
    const mcapchunkref ref = r->plan[r->planat++];
    cursor c = {r->file + ref.at + RECORD_HEAD, (size_t)get64(r->file + ref.at + 1), true};
    chunkhead h;
    if (checkchunk(r, &c, ref.at, &h) == MCAP_BAD)
        return MCAP_BAD;
    size_t bytes = h.how.empty() ? 0 : (size_t)h.declared;
    if (r->mergingbytes + bytes > r->heldlimit)
        return refuse(r, "its chunks overlap in log time so that the chunk at byte %" PRIu64 " and those it overlaps "
                         "hold more than the %zu MiB this reader holds to merge their messages", ref.at,
                      r->heldlimit >> 20);
    size_t slot;
    if (r->freeslots.empty()) {
        slot = r->merging.size();
        r->merging.emplace_back();
    } else {
        slot = r->freeslots.back();
        r->freeslots.pop_back();
    }
    mcapmerging &g = r->merging[slot];
    g.at = ref.at;
    g.next = 0;
    g.records = chunkrecordsof(r, h, ref.at, unpack(h.how, h.records, (size_t)h.packedsize, (size_t)h.declared),
                               &g.unpacked);
    if (!g.records || !scanchunk(r, g.records, (size_t)h.declared, ref.at, false, &g.entries))
        return MCAP_BAD;
    for (const mcapentry &e : g.entries)
        if (e.logtime < ref.start || e.logtime > ref.end)
            return bad(r, "chunk at byte %" PRIu64 ": a message at byte %zu of its records has log time %" PRIu64
                          ", outside the %" PRIu64 " to %" PRIu64 " of its chunk index", ref.at, e.offset, e.logtime,
                       ref.start, ref.end);
    sortentries(&g.entries);
    r->mergingbytes += bytes;
    if (g.entries.empty()) {
        r->mergingbytes -= bytes;
        g.unpacked = std::vector<unsigned char>();
        r->freeslots.push_back(slot);
        return -1;
    }
    r->heap.push_back(slot);
    std::push_heap(r->heap.begin(), r->heap.end(), later{r});
    return -1;
}

int mergenext(mcapreader *r, mcapmessageinfo *m)
{
    if (r->done != SIZE_MAX) {
        mcapmerging &g = r->merging[r->done];
        r->mergingbytes -= g.unpacked.size();
        g.unpacked = std::vector<unsigned char>();
        g.entries = std::vector<mcapentry>();
        r->freeslots.push_back(r->done);
        r->done = SIZE_MAX;
    }
    /* Every chunk that may hold a message before the earliest open one is opened first. */
    while (r->planat < r->plan.size()) {
        if (!r->heap.empty()) {
            const mcapmerging &top = r->merging[r->heap.front()];
            if (r->plan[r->planat].start > top.entries[top.next].logtime)
                break;
        }
        if (openmerging(r) == MCAP_BAD)
            return MCAP_BAD;
    }
    if (r->heap.empty()) {
        r->finished = true;
        return MCAP_END;
    }
    std::pop_heap(r->heap.begin(), r->heap.end(), later{r});
    size_t slot = r->heap.back();
    r->heap.pop_back();
    mcapmerging &g = r->merging[slot];
    const mcapentry &e = g.entries[g.next++];
    cursor c = {g.records + e.offset + RECORD_HEAD, e.size, true};
    readmessage(&c, m);
    m->at = g.at;
    if (g.next < g.entries.size()) {
        r->heap.push_back(slot);
        std::push_heap(r->heap.begin(), r->heap.end(), later{r});
    } else {
        r->done = slot;
    }
    return inorder(r, m);
}

} // namespace

int mcapnext(mcapreader *r, mcapmessageinfo *m)
{
    for (;;) {
        if (r->finished && r->phase != MCAP_WALK)
            return r->reason[0] ? MCAP_BAD : MCAP_END;
        switch (r->phase) {
        case MCAP_WALK: {
            int got = walk(r, m);
            return got == MCAP_MESSAGE && r->logorder ? inorder(r, m) : got;
        }
        case MCAP_COLLECT:
            if (collect(r) == MCAP_BAD)
                return MCAP_BAD;
            break;
        case MCAP_SORTED: {
            if (r->heldat == r->held.size())
                return MCAP_END;
            const mcapentry &e = r->held[r->heldat++];
            cursor c = {(e.infile ? r->file : r->heldbytes.data()) + e.offset, e.size, true};
            readmessage(&c, m);
            m->at = e.at;
            return MCAP_MESSAGE;
        }
        case MCAP_VALIDATE:
            if (planmerge(r) == MCAP_BAD)
                return MCAP_BAD;
            break;
        default:
            return mergenext(r, m);
        }
    }
}

void mcapstop(mcapreader *r)
{
    /* A future of std::async waits for its thread as it goes. */
    r->ahead.clear();
    r->aheadbytes = 0;
    r->datacrc = std::future<uint32_t>();
    r->merging.clear();
    r->heldbytes = std::vector<unsigned char>();
    r->held = std::vector<mcapentry>();
}

const mcapchannelinfo *mcapchannelof(const mcapreader *r, uint16_t id)
{
    int32_t k = id < r->channelat.size() ? r->channelat[id] : -1;
    return k < 0 ? nullptr : &r->channels[(size_t)k];
}

const mcapschemainfo *mcapschemaof(const mcapreader *r, uint16_t id)
{
    int32_t k = id < r->schemaat.size() ? r->schemaat[id] : -1;
    return k < 0 ? nullptr : &r->schemas[(size_t)k];
}
