/*
 * The bag's structure, record by record: the version line, then records of
 * a header length, a header of name=value fields each with its length, a
 * data length and the data; uncompressed chunks hold records of their own.
 * The index at the end must point at records that are there.
 */
#include "bagcheck.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Walks a bag held in memory and tells whether it is whole, damaged or no bag, with a reason for
// the first fault met. After the version line, the bytes are split into top-level records, which
// are then taken in file order while one shared walk gathers chunk places, connections and
// messages. The bag header and the scans on the wanted topic are judged last, because they need
// what that pass gathered. Records and messages point into the caller's bytes, which must outlive
// the walk. A failed check writes its reason and returns false or null, and its callers stop
// there.
const char VERSION_LINE[] = "#ROSBAG V2.0\n";
enum { OP_MESSAGE = 2, OP_BAG_HEADER = 3, OP_INDEX = 4, OP_CHUNK = 5, OP_CHUNK_INFO = 6, OP_CONNECTION = 7 };
enum { INDEX_ENTRY = 12, CHUNK_INFO_ENTRY = 8 }; /* bytes */
const char *const LASERSCAN = "sensor_msgs/LaserScan";

// The name is a copy, but value points into the bag and has no terminator, so it is read only
// together with size, which may be 0.
struct field {
    std::string name;
    const unsigned char *value;
    uint32_t size;
};

struct record {
    uint64_t at;   /* in the file */
    int op;
    std::vector<field> fields;
    const unsigned char *data;
    uint32_t datasize;
};

struct message {
    uint64_t at;
    uint32_t conn;
    const unsigned char *data;
    uint32_t size;
};

struct walk {
    const unsigned char *bytes;
    const char *topic;
    char *reason;
    std::vector<record> top;              /* the file's records, in order */
    std::map<uint64_t, int> chunkindexes; /* a chunk's place: index records after it */
    std::map<uint32_t, std::string> conns; /* conn: topic and type, "topic\ntype" */
    std::vector<message> messages;
};

// It returns false in every case, so a check can report and give up in one return statement. The
// attribute lets the compiler match the arguments to the format.
bool fail(walk *w, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool fail(walk *w, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit, terminator included, so a long field name or count cannot run
    // past the buffer.
    vsnprintf(w->reason, BAGCHECK_REASON, format, args);
    va_end(args);
    return false;
}

uint32_t get32(const unsigned char *p)
{
    // Little-endian, byte by byte, so p needs no alignment: 04 03 00 00 gives 4 + 3 * 256 = 772.
    // Without the casts a high last byte would be shifted into the sign bit of an int.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t get64(const unsigned char *p)
{
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

/* The fields of a header of size bytes at p; where names the header. */
bool fields(walk *w, const unsigned char *p, uint32_t size, uint64_t where, std::vector<field> *out)
{
    uint32_t at = 0;
    while (at < size) {
        if (size - at < 4)
            return fail(w, "the header at byte %llu ends inside a field's length", (unsigned long long)where);
        uint32_t n = get32(p + at);
        at += 4;
        // Compared with what is left, not as at + n, which could wrap in 32 bits: at 4 with n
        // 0xFFFFFFFF would come to 3 and pass.
        if (n > size - at)
            return fail(w, "a field at byte %llu is %u bytes, past its header", (unsigned long long)(where + at - 4),
                        n);
        // The first '=' ends the name, so a value may hold more of them. A field of length 0 has
        // none and fails here.
        const void *equals = memchr(p + at, '=', n);
        if (!equals)
            return fail(w, "the field at byte %llu has no '='", (unsigned long long)(where + at - 4));
        size_t name = (size_t)((const unsigned char *)equals - (p + at));
        // For a one-byte op field n is 4 and name is 2, so the value starts 3 bytes in and its
        // size is 4 - 2 - 1 = 1.
        out->push_back({std::string((const char *)p + at, name), p + at + name + 1, (uint32_t)(n - name - 1)});
        at += n;
    }
    return true;
}

const field *find(const record &r, const char *name)
{
    // When a name occurs twice, the first field wins.
    for (const field &f : r.fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

/* The field name of r, of size bytes when size is not 0. */
const unsigned char *need(walk *w, const record &r, const char *name, uint32_t size)
{
    const field *f = find(r, name);
    if (!f) {
        fail(w, "the record at byte %llu has no field '%s'", (unsigned long long)r.at, name);
        return nullptr;
    }
    // This exact match is what keeps a later get32 or get64 on the returned pointer within the
    // field. Callers that pass 0 must go by the field's own size.
    if (size && f->size != size) {
        fail(w, "the field '%s' of the record at byte %llu is %u bytes, not %u", name, (unsigned long long)r.at,
             f->size, size);
        return nullptr;
    }
    return f->value;
}

/* The records in bytes from..to of the file, into out. */
bool records(walk *w, uint64_t from, uint64_t to, std::vector<record> *out)
{
    // Places count from the start of the file, also for records inside a chunk, so reasons and
    // lookups share one scale.
    uint64_t at = from;
    while (at < to) {
        record r;
        r.at = at;
        if (to - at < 4)
            return fail(w, "the record at byte %llu is cut inside its header length", (unsigned long long)at);
        uint32_t headersize = get32(w->bytes + at);
        // The check above guarantees at least 4 bytes left, so this subtraction cannot wrap below
        // zero.
        if (headersize > to - at - 4)
            return fail(w, "the record at byte %llu has a header of %u bytes, past its end", (unsigned long long)at,
                        headersize);
        if (!fields(w, w->bytes + at + 4, headersize, at + 4, &r.fields))
            return false;
        uint64_t datalength = at + 4 + headersize;
        if (to - datalength < 4)
            return fail(w, "the record at byte %llu is cut inside its data length", (unsigned long long)at);
        r.datasize = get32(w->bytes + datalength);
        if (r.datasize > to - datalength - 4)
            return fail(w, "the record at byte %llu has data of %u bytes, past its end", (unsigned long long)at,
                        r.datasize);
        r.data = w->bytes + datalength + 4;
        const unsigned char *op = need(w, r, "op", 1);
        if (!op)
            return false;
        r.op = *op;
        out->push_back(r);
        // Each turn moves on by at least the two 4-byte lengths, so the loop ends even when the
        // data is empty.
        at = datalength + 4 + r.datasize;
    }
    return true;
}

bool connection(walk *w, const record &r)
{
    const unsigned char *conn = need(w, r, "conn", 4);
    if (!conn || !need(w, r, "topic", 0))
        return false;
    // A connection's data is laid out like a header, so fields parses it too. The copy keeps the
    // record's place, which need names in its reasons.
    record inner = r;
    inner.fields.clear();
    if (!fields(w, r.data, r.datasize, (uint64_t)(r.data - w->bytes), &inner.fields))
        return false;
    // type may still be null here; the loop below refuses the record before it is used.
    const field *topic = find(r, "topic"), *type = find(inner, "type");
    for (const char *name : {"type", "md5sum", "message_definition"})
        if (!need(w, inner, name, 0))
            return false;
    // A conn number met again replaces the earlier entry.
    w->conns[get32(conn)] = std::string((const char *)topic->value, topic->size) + "\n" +
                            std::string((const char *)type->value, type->size);
    return true;
}

bool messagedata(walk *w, const record &r)
{
    const unsigned char *conn = need(w, r, "conn", 4);
    if (!conn || !need(w, r, "time", 8))
        return false;
    // The connection is not looked up yet, since its record may come later in the file; wholebag
    // does so once all records are read.
    w->messages.push_back({r.at, get32(conn), r.data, r.datasize});
    return true;
}

/* An uncompressed chunk's own records, connections and messages, whose
 * places go to inner; plain says whether it is uncompressed. */
bool chunk(walk *w, const record &r, std::set<uint64_t> *inner, bool *plain)
{
    const unsigned char *size = need(w, r, "size", 4);
    if (!size || !need(w, r, "compression", 0))
        return false;
    const field *compression = find(r, "compression");
    std::string kind((const char *)compression->value, compression->size);
    *plain = kind == "none";
    if (kind == "bz2" || kind == "lz4")
        return true; /* its records are the library's to unpack */
    if (kind != "none")
        return fail(w, "the chunk at byte %llu has compression '%.20s'", (unsigned long long)r.at, kind.c_str());
    // The size field must agree with the record's data length, as nothing is unpacked here.
    if (get32(size) != r.datasize)
        return fail(w, "the chunk at byte %llu says %u bytes and holds %u", (unsigned long long)r.at, get32(size),
                    r.datasize);
    uint64_t start = (uint64_t)(r.data - w->bytes);
    std::vector<record> in;
    if (!records(w, start, start + r.datasize, &in))
        return false;
    for (const record &c : in) {
        // Connections and messages go to their own checks. Any other op, a nested chunk included,
        // reaches fail, whose negated false makes the condition true and ends the chunk.
        if (c.op == OP_CONNECTION ? !connection(w, c) : c.op == OP_MESSAGE ? !messagedata(w, c) :
                                                        !fail(w, "the record at byte %llu has op %d inside a chunk",
                                                              (unsigned long long)c.at, c.op))
            return false;
        // Kept relative to the chunk's data, as the index entries give their offsets.
        inner->insert(c.at - start);
    }
    return true;
}

bool index(walk *w, const record &r, const std::set<uint64_t> *chunkrecords)
{
    const unsigned char *ver = need(w, r, "ver", 4), *count = need(w, r, "count", 4);
    if (!ver || !count || !need(w, r, "conn", 4))
        return false;
    if (get32(ver) != 1)
        return fail(w, "the index at byte %llu is of version %u", (unsigned long long)r.at, get32(ver));
    // Multiplied in 64 bits: a count of 357,913,942 times 12 would wrap to 8 in 32 bits and match
    // 8 bytes of data. The match also bounds the entry reads below.
    if ((uint64_t)get32(count) * INDEX_ENTRY != r.datasize)
        return fail(w, "the index at byte %llu says %u entries in %u bytes", (unsigned long long)r.at, get32(count),
                    r.datasize);
    // chunkrecords is null after a compressed chunk or before any chunk, and the entries then go
    // unchecked. Otherwise the last 4 of an entry's 12 bytes must be the offset of a record in the
    // chunk.
    for (uint32_t k = 0; chunkrecords && k < get32(count); ++k)
        if (!chunkrecords->count(get32(r.data + k * INDEX_ENTRY + 8)))
            return fail(w, "entry %u of the index at byte %llu points at no record of its chunk", k,
                        (unsigned long long)r.at);
    return true;
}

bool chunkinfo(walk *w, const record &r)
{
    const unsigned char *ver = need(w, r, "ver", 4), *pos = need(w, r, "chunk_pos", 8),
                        *count = need(w, r, "count", 4);
    if (!ver || !pos || !count || !need(w, r, "start_time", 8) || !need(w, r, "end_time", 8))
        return false;
    if (get32(ver) != 1)
        return fail(w, "the chunk info at byte %llu is of version %u", (unsigned long long)r.at, get32(ver));
    if ((uint64_t)get32(count) * CHUNK_INFO_ENTRY != r.datasize)
        return fail(w, "the chunk info at byte %llu says %u connections in %u bytes", (unsigned long long)r.at,
                    get32(count), r.datasize);
    // Only chunks already passed are in the map, so a chunk info placed ahead of its chunk fails.
    auto c = w->chunkindexes.find(get64(pos));
    if (c == w->chunkindexes.end())
        return fail(w, "the chunk info at byte %llu points at no chunk", (unsigned long long)r.at);
    // More indexes than connections are accepted, fewer are not. Only indexes met before this
    // record have been counted.
    if ((uint64_t)c->second < get32(count))
        return fail(w, "the chunk at byte %llu has fewer indexes than its info says", (unsigned long long)c->first);
    return true;
}

/* The bag header's index: conn_count connections, then chunk_count chunk
 * infos, from the record at index_pos on. */
bool bagheader(walk *w)
{
    // wholebag has already made sure that top is not empty.
    const record &r = w->top[0];
    if (r.op != OP_BAG_HEADER)
        return fail(w, "the first record, at byte %llu, is not the bag header", (unsigned long long)r.at);
    const unsigned char *pos = need(w, r, "index_pos", 8), *conns = need(w, r, "conn_count", 4),
                        *chunks = need(w, r, "chunk_count", 4);
    if (!pos || !conns || !chunks)
        return false;
    if (get64(pos) == 0)
        return true; /* unindexed: the library refuses it itself */
    size_t k = 0;
    // index_pos must be the exact start of a top-level record; a place inside a record or a chunk
    // matches none.
    while (k < w->top.size() && w->top[k].at != get64(pos))
        ++k;
    if (k == w->top.size())
        return fail(w, "the bag header's index_pos %llu is no record's place", (unsigned long long)get64(pos));
    uint64_t wanted[2] = {get32(conns), get32(chunks)};
    const int ops[2] = {OP_CONNECTION, OP_CHUNK_INFO};
    // k runs on from the first part to the second. With 2 connections and 1 chunk info from record
    // 5, records 5 and 6 must be connections and 7 the chunk info.
    for (int part = 0; part < 2; ++part)
        for (uint64_t n = 0; n < wanted[part]; ++n, ++k)
            if (k >= w->top.size() || w->top[k].op != ops[part])
                return fail(w, "the index holds fewer than the bag header's %llu %s", (unsigned long long)wanted[part],
                            part == 0 ? "connections" : "chunk infos");
    return true;
}

/* The LaserScan serialisation: a header (seq, stamp, frame_id), seven
 * float32, then ranges and intensities, each a count and its floats. */
bool laserscan(walk *w, const message &m)
{
    // The first 12 bytes are seq and stamp, and the length of frame_id follows. at has 64 bits so
    // that large counts cannot wrap it.
    uint64_t at = 12, size = m.size;
    bool whole = size >= at + 4;
    if (whole) {
        at += 4 + (uint64_t)get32(m.data + 12);
        at += 7 * 4;
    }
    // Each count is read only once its 4 bytes are known to be there. With a 5-byte frame_id, 3
    // ranges and no intensities, at goes from 49 to 65 to 69, which must be the message's size.
    for (int list = 0; whole && list < 2; ++list) {
        whole = size >= at + 4;
        if (whole)
            at += 4 + 4 * (uint64_t)get32(m.data + at);
    }
    if (!whole || at != size)
        return fail(w, "the message at byte %llu is no whole sensor_msgs/LaserScan", (unsigned long long)m.at);
    return true;
}

} // namespace

namespace {

bool wholebag(walk &w, size_t size)
{
    // The terminator is not in the file, hence the minus one.
    size_t version = sizeof VERSION_LINE - 1;
    if (!records(&w, version, size, &w.top))
        return false;
    if (w.top.empty())
        return fail(&w, "it holds no bag header");
    std::set<uint64_t> inner;
    const std::set<uint64_t> *lastchunk = nullptr;
    uint64_t chunkat = 0;
    bool ok = true, plain = false;
    // Starts at 1 because record 0 is left to bagheader.
    for (size_t k = 1; ok && k < w.top.size(); ++k) {
        const record &r = w.top[k];
        switch (r.op) {
        case OP_CHUNK:
            inner.clear();
            ok = chunk(&w, r, &inner, &plain);
            // An index is matched against the latest chunk, so inner is cleared and refilled for
            // each one.
            lastchunk = plain ? &inner : nullptr;
            chunkat = r.at;
            w.chunkindexes[chunkat] = 0;
            break;
        case OP_INDEX:
            ok = index(&w, r, lastchunk);
            // Before any chunk chunkat is 0, which is no chunk's place as the version line stands
            // there. The test keeps the increment from adding that place to the map.
            if (ok && w.chunkindexes.count(chunkat))
                ++w.chunkindexes[chunkat];
            break;
        case OP_CONNECTION: ok = connection(&w, r); break;
        case OP_CHUNK_INFO: ok = chunkinfo(&w, r); break;
        case OP_MESSAGE: ok = messagedata(&w, r); break;
        default: ok = fail(&w, "the record at byte %llu has op %d", (unsigned long long)r.at, r.op);
        }
    }
    if (!ok || !bagheader(&w))
        return false;
    // Built in the same form as the entries of conns, so one comparison covers both topic and
    // type.
    std::string wanted = std::string(w.topic) + "\n" + LASERSCAN;
    for (const message &m : w.messages) {
        auto c = w.conns.find(m.conn);
        if (c == w.conns.end())
            return fail(&w, "the message at byte %llu is of no connection", (unsigned long long)m.at);
        // Messages on other topics or of other types need only a known connection; their data is
        // not parsed.
        if (c->second == wanted && !laserscan(&w, m))
            return false;
    }
    return true;
}

} // namespace

// reason is left empty for a whole bag. Without the version line the answer is BAG_NOT, and any
// fault after it gives BAG_DAMAGED.
int checkbag(const unsigned char *bytes, size_t size, const char *topic, char reason[BAGCHECK_REASON])
{
    walk w;
    w.bytes = bytes;
    w.topic = topic;
    w.reason = reason;
    reason[0] = '\0';
    size_t version = sizeof VERSION_LINE - 1;
    // The size is tested first so that memcmp does not read past a shorter input.
    if (size < version || memcmp(bytes, VERSION_LINE, version) != 0) {
        fail(&w, "it does not start with the version line #ROSBAG V2.0");
        return BAG_NOT;
    }
    return wholebag(w, size) ? BAG_WHOLE : BAG_DAMAGED;
}
