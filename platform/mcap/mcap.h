/*
 * MCAP files and the laser scans in them: a writer of chunked, indexed files
 * with a summary, a reader that walks any file record by record with every
 * length checked against its record and the file, and the two LaserScan
 * messages (ROS 2's in CDR, Foxglove's in JSON). Knows nothing of the
 * program: plain records in, plain records out, so that it can be fuzzed
 * and used by any tool.
 */
#ifndef MCAP_H
#define MCAP_H

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <vector>

/* ---- Fixed values -------------------------------------------------------- */

enum { MCAP_NONE = 0, MCAP_ZSTD = 1, MCAP_LZ4 = 2 };
enum {
    MCAP_CHUNK_SIZE = 1 << 20,     /* bytes of records a chunk gathers before it is packed */
    /* Largest chunk the reader unpacks, bytes: LaserScan files have chunks of
     * about 1 MiB, and memory is to follow what a recording can use, not what
     * a chunk declares. */
    MCAP_CHUNK_LIMIT = 64 << 20,
    MCAP_PACKING = 4,              /* full chunks being compressed at once, beside the writing */
    MCAP_UNPACKING = 4,            /* chunks ahead being unpacked at once, beside the reading, */
    MCAP_AHEAD_BYTES = 64 << 20,   /* and the most their unpacked records may come to */
    MCAP_HELD = 256 << 20,         /* bytes of messages held to put them in log-time order */
    MCAP_REASON = 320              /* room for the reader's message */
};

/* ---- Writing ------------------------------------------------------------- */

/* One channel's messages in the open chunk: (log time, offset) pairs. */
struct mcapentries {
    std::vector<uint64_t> pairs;
};
/* A chunk's records as they go into the file: compressed (or not), with the
 * size and CRC of what they hold. */
struct mcappacked {
    std::vector<unsigned char> records;
    uint64_t size;
    uint32_t crc;
    bool ok;
};
/* A full chunk, compressed on a thread of its own and written in its turn:
 * compression takes longer than all the rest of a conversion. */
struct mcapchunk {
    std::future<mcappacked> packed;
    std::vector<mcapentries> entries;
    uint64_t first, last;
};
struct mcapwriter {
    FILE *file;
    int compression;
    bool failed;                    /* a write or a compression failed */
    int error;                      /* errno of the write that failed */
    uint64_t offset;                /* bytes written so far */
    uint32_t crc;                   /* of the section being written: the data, then the summary */
    std::vector<unsigned char> chunk;  /* the open chunk's records, uncompressed */
    uint64_t chunkfirst, chunklast; /* log times in the open chunk */
    std::vector<mcapentries> entries; /* by channel id, this chunk's message index */
    std::deque<mcapchunk> packing;  /* full chunks, oldest first */
    std::vector<unsigned char> schemas, channels, chunkindexes; /* summary records */
    std::vector<uint64_t> channelcounts; /* messages by channel id */
    size_t chunksize;               /* bytes of records that fill a chunk: MCAP_CHUNK_SIZE */
    uint64_t messages, firsttime, lasttime;
    uint32_t nschemas, nchannels, nchunks;
};
/* Writes the magic and the header record; false when that fails. */
bool mcapopen(mcapwriter *w, FILE *file, int compression, const char *library);
/* A schema or a channel record, with ids counted from 1; 0 on failure. A
 * channel's metadata is a list of key, value pairs. */
typedef std::vector<std::pair<std::string, std::string>> mcapmetadata;
uint16_t mcapschema(mcapwriter *w, const char *name, const char *encoding, const std::string &text);
uint16_t mcapchannel(mcapwriter *w, uint16_t schema, const char *topic, const char *encoding,
                     const mcapmetadata &metadata = mcapmetadata());
/* One message into the open chunk, which is packed and written when full. */
bool mcapmessage(mcapwriter *w, uint16_t channel, uint32_t sequence, uint64_t logtime, uint64_t publishtime,
                 const unsigned char *bytes, size_t size);
/* The last chunk, the data end, the summary and its offsets, the footer and
 * the closing magic; false when any of it (or anything before) failed. The
 * file stays open. */
bool mcapfinish(mcapwriter *w);

/* ---- Reading ------------------------------------------------------------- */

/* at: the record's offset in the file, or that of its chunk (inchunk). */
struct mcapschemainfo {
    uint16_t id;
    std::string name, encoding, text;
    uint64_t at;
    bool inchunk;
};
struct mcapchannelinfo {
    uint16_t id, schema;
    std::string topic, encoding;
    uint64_t at;
    bool inchunk;
};
/* A message as the reader hands it out: its bytes stay valid until the next call. */
struct mcapmessageinfo {
    uint16_t channel;
    uint32_t sequence;
    uint64_t logtime, publishtime;
    const unsigned char *bytes;
    size_t size;
    uint64_t at; /* the record's offset in the file, or that of its chunk */
};
/* A compressed chunk's records and their CRC, unpacked ahead of their turn
 * on a thread of their own. */
struct mcapunpacked {
    std::vector<unsigned char> records;
    uint32_t crc;
    bool ok;
};
struct mcapahead {
    uint64_t at; /* the chunk record */
    uint64_t declared;
    std::future<mcapunpacked> unpacked;
};
/* A message record among a chunk's records, or a message body among those held. */
struct mcapentry {
    uint64_t logtime;
    size_t offset;      /* of the record in the chunk's records, or of the body in the held bytes */
    size_t size;        /* of the record's body */
    uint64_t at;        /* the record's offset in the file, or that of its chunk */
    bool infile;        /* a held body read where it is in the file, not copied (offset in the file) */
};
/* A chunk as the summary's chunk index describes it. */
struct mcapchunkref {
    uint64_t start, end, at;
};
/* A chunk whose messages are being merged with those of the chunks it overlaps. */
struct mcapmerging {
    uint64_t at;
    std::vector<unsigned char> unpacked;
    const unsigned char *records;
    std::vector<mcapentry> entries; /* in log-time order */
    size_t next;
};
/* How the messages come out: in the file's order, or in log-time order,
 * which takes the form the file allows. */
enum {
    MCAP_WALK,      /* chunk by chunk in the file, each one's messages sorted when in log-time order */
    MCAP_VALIDATE,  /* a first walk that checks the whole file before its chunks are merged */
    MCAP_MERGE,     /* chunks in the order of their start times, overlapping ones merged */
    MCAP_COLLECT,   /* a first walk that copies the messages of a file without chunk indexes */
    MCAP_SORTED     /* those messages, sorted */
};
struct mcapreader {
    const unsigned char *file;
    size_t size;
    size_t at;                /* the next record of the file */
    size_t limit;             /* largest chunk it unpacks */
    std::vector<unsigned char> unpacked; /* a compressed chunk's records */
    const unsigned char *chunk; /* the open chunk's records, unpacked or in the file */
    size_t chunkat, chunksize; /* the next record in it, and its end */
    uint64_t chunkoffset;     /* the open chunk's record in the file */
    bool inchunk, dataended, finished;
    std::vector<mcapschemainfo> schemas;
    std::vector<mcapchannelinfo> channels;
    std::vector<int32_t> schemaat, channelat; /* by id: the place in schemas or channels, or -1 */
    std::vector<mcapentry> entries; /* the open chunk's messages, in the order they come out */
    size_t entryat;
    uint64_t aheadbytes;      /* declared bytes of the chunks being unpacked ahead */
    std::vector<uint64_t> chunkstarts; /* every chunk record met, to check the indexes against */
    uint64_t messages;        /* handed out so far */
    std::deque<mcapahead> ahead; /* the chunks after the open one, oldest first */
    std::future<uint32_t> datacrc; /* of the data section where the footer puts its end, */
    size_t datacrcend;             /* worked out beside the reading */
    size_t aheadat;           /* where the look ahead goes on */
    char reason[MCAP_REASON]; /* what is wrong, and where */
    bool damaged;             /* the reason is damage, not a limit of this reader */

    /* In log-time order: equal times keep the file's order. */
    bool logorder;
    int phase;
    size_t heldlimit;         /* MCAP_HELD */
    uint64_t lasttime;        /* of the last message handed out */
    bool handed;              /* any handed out yet */
    std::vector<mcapchunkref> plan; /* chunk indexes by start time, for merging */
    size_t planat;
    std::vector<mcapmerging> merging; /* slots; those with entries left are in the heap */
    std::vector<size_t> heap, freeslots;
    size_t mergingbytes, done; /* bytes of the open slots; the slot emptied by the last message */
    std::vector<unsigned char> heldbytes; /* message bodies copied, without chunk indexes */
    std::vector<mcapentry> held;
    size_t heldat, bare;      /* bare: messages outside chunks */
    bool heldall, inorder;
};
enum { MCAP_MESSAGE = 0, MCAP_END = 1, MCAP_BAD = 2 };
/* Starts reading the whole file in memory; false (reason set) when it
 * does not begin as an MCAP file. With logorder the messages come out in
 * log-time order, equal times in the file's order, as the format's readers
 * give them: with a summary's chunk indexes, chunks by their start times and
 * the messages of those that overlap merged; without, the messages sorted
 * when they fit in heldlimit bytes, or else refused. */
bool mcapstart(mcapreader *r, const unsigned char *file, size_t size, size_t limit, bool logorder = false);
/* The next message: MCAP_MESSAGE, MCAP_END once the footer, the closing
 * magic and every check of the summary have passed, or MCAP_BAD with
 * reason. */
int mcapnext(mcapreader *r, mcapmessageinfo *m);
/* Waits for the work the reader does beside the reading (unpacking ahead,
 * the data section's CRC), which reads the file: before the file goes. */
void mcapstop(mcapreader *r);
/* The channel or schema of that id, or null: at once, whatever their number. */
const mcapchannelinfo *mcapchannelof(const mcapreader *r, uint16_t id);
const mcapschemainfo *mcapschemaof(const mcapreader *r, uint16_t id);

/* ---- LaserScan messages -------------------------------------------------- */

/* sensor_msgs/msg/LaserScan, as ROS 2 defines it. */
struct laserscan {
    int32_t sec;
    uint32_t nanosec;
    std::string frame_id;
    float angle_min, angle_max, angle_increment, time_increment, scan_time, range_min, range_max;
    std::vector<float> ranges, intensities;
    size_t beams; /* the ranges it has; beyond a decoder's most, more than it read */
    bool posed;   /* a foxglove.LaserScan whose pose is other than the identity */
};
extern const char *const LASERSCAN_NAME;      /* "sensor_msgs/msg/LaserScan" */
extern const char *const LASERSCAN_SCHEMA;    /* its ros2msg text, dependents included */
extern const char *const FOXGLOVE_SCAN_NAME;  /* "foxglove.LaserScan" */
/* The message in little-endian CDR, its encapsulation header first, into out. */
void encodelaserscan(const laserscan *s, std::vector<unsigned char> *out);
/* A CDR message of either byte order; false with reason when it is none.
 * A message of more than most ranges (or intensities) is refused before any
 * array is made, beams telling how many. */
bool decodelaserscan(const unsigned char *bytes, size_t size, laserscan *s, char reason[MCAP_REASON],
                     size_t most = SIZE_MAX);
/* A foxglove.LaserScan in JSON: its angles and ranges, with range_min,
 * range_max, scan_time and time_increment 0 (it has none); false with
 * reason, which names what is wrong and at which byte. Read as it is parsed,
 * with no document built: past most ranges it stops, beams most + 1. */
bool decodefoxglovescan(const unsigned char *bytes, size_t size, laserscan *s, char reason[MCAP_REASON],
                        size_t most = SIZE_MAX);

#endif
