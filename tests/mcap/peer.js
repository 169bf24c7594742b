// The independent side of the MCAP tests: the format's reference reader and
// writer from npm, and ROS 2's CDR decoder, which share no code with the
// recording tool.
//   node peer.js read FILE         every message through the indexed and the
//                                  streaming reader, one line each
//   node peer.js write OUT RECIPE    an MCAP file as RECIPE (JSON) describes it
//   node peer.js channels FILE     each channel's topic and metadata, as JSON
"use strict";
const fs = require("fs");
const { McapIndexedReader, McapStreamReader, McapWriter } = require("@mcap/core");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader, MessageWriter } = require("@foxglove/rosmsg2-serialization");
const zstd = require("@foxglove/wasm-zstd");
const lz4 = require("lz4js");

const decompressHandlers = {
  zstd: (data, size) => zstd.decompress(data, Number(size)),
  lz4: (data) => Buffer.from(lz4.decompress(data)),
};

function scanline(source, message, decoded) {
  const s = decoded;
  const fields = [s.angle_min, s.angle_max, s.angle_increment, s.time_increment, s.scan_time, s.range_min, s.range_max];
  // This release of the decoder names a time's second field nsec.
  const stamp = s.header.stamp;
  return [source, message.logTime, message.sequence, stamp.sec, stamp.nanosec ?? stamp.nsec,
    JSON.stringify(s.header.frame_id), ...fields.map(String), s.ranges.length, ...Array.from(s.ranges, String),
    s.intensities.length].join(" ");
}

function decoderfor(schema) {
  if (schema.encoding !== "ros2msg") throw new Error(`schema encoding ${schema.encoding}`);
  return new MessageReader(parse(new TextDecoder().decode(schema.data), { ros2: true }));
}

async function read(file) {
  const bytes = fs.readFileSync(file);
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const out = [];
  const indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const compressions = [...new Set(indexed.chunkIndexes.map((c) => c.compression))].join(",");
  const [schema] = indexed.schemasById.values();
  const [channel] = indexed.channelsById.values();
  out.push(`summary messages=${indexed.statistics.messageCount} chunks=${indexed.chunkIndexes.length} ` +
    `statistics-chunks=${indexed.statistics.chunkCount} compression=${compressions || "none"} ` +
    `schema=${schema.name}/${schema.encoding} channel=${channel.topic}/${channel.messageEncoding} ` +
    `profile=${indexed.header.profile}`);
  const decoder = decoderfor(schema);
  for await (const m of indexed.readMessages({ validateCrcs: true })) out.push(scanline("indexed", m, decoder.readMessage(m.data)));

  const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  stream.append(bytes);
  let streamdecoder;
  for (let record; (record = stream.nextRecord()); ) {
    if (record.type === "Schema") streamdecoder = decoderfor(record);
    if (record.type === "Message") out.push(scanline("stream", record, streamdecoder.readMessage(record.data)));
  }
  if (!stream.done()) throw new Error("the stream reader did not reach the end");
  process.stdout.write(out.join("\n") + "\n");
}

async function channels(file) {
  const bytes = fs.readFileSync(file);
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const out = [...indexed.channelsById.values()].map((c) => ({ topic: c.topic, metadata: Object.fromEntries(c.metadata) }));
  process.stdout.write(JSON.stringify(out) + "\n");
}

const LASERSCAN = fs.readFileSync(`${__dirname}/laserscan.msg`);
const STRING = "string data\n";
const FOXGLOVE_SCHEMA = JSON.stringify({
  title: "foxglove.LaserScan",
  type: "object",
  properties: {
    timestamp: { type: "object", properties: { sec: { type: "integer" }, nsec: { type: "integer" } } },
    frame_id: { type: "string" },
    start_angle: { type: "number" },
    end_angle: { type: "number" },
    ranges: { type: "array", items: { type: "number" } },
    intensities: { type: "array", items: { type: "number" } },
  },
});

async function write(file, recipefile) {
  const recipe = JSON.parse(fs.readFileSync(recipefile, "utf8"));
  const parts = [];
  let position = 0n;
  const writable = {
    position: () => position,
    write: async (buffer) => {
      parts.push(Buffer.from(buffer));
      position += BigInt(buffer.byteLength);
    },
  };
  const indexed = recipe.summary !== false;
  const writer = new McapWriter({
    writable,
    useChunks: recipe.chunked,
    chunkSize: recipe.chunkSize || 1024 * 1024,
    useStatistics: indexed,
    useSummaryOffsets: indexed,
    useChunkIndex: indexed,
    useMessageIndex: indexed,
    repeatSchemas: indexed,
    repeatChannels: indexed,
    compressChunk: recipe.compression
      ? (data) => ({
          compression: recipe.compression,
          compressedData: recipe.compression === "zstd" ? zstd.compress(data, 3) : Buffer.from(lz4.compress(data)),
        })
      : undefined,
  });
  await writer.start({ profile: recipe.json ? "" : "ros2", library: "peer.js" });
  let scanchannel, otherchannel, otherwriter;
  if (recipe.other) {
    const id = await writer.registerSchema({ name: "std_msgs/msg/String", encoding: "ros2msg", data: Buffer.from(STRING) });
    otherchannel = await writer.registerChannel({ topic: "/chatter", schemaId: id, messageEncoding: "cdr", metadata: new Map() });
    otherwriter = new MessageWriter(parse(STRING, { ros2: true }));
  }
  if (recipe.json) {
    const id = await writer.registerSchema({ name: "foxglove.LaserScan", encoding: "jsonschema", data: Buffer.from(FOXGLOVE_SCHEMA) });
    scanchannel = await writer.registerChannel({ topic: recipe.topic, schemaId: id, messageEncoding: "json", metadata: new Map() });
  } else {
    const id = await writer.registerSchema({ name: "sensor_msgs/msg/LaserScan", encoding: "ros2msg", data: LASERSCAN });
    scanchannel = await writer.registerChannel({ topic: recipe.topic, schemaId: id, messageEncoding: "cdr", metadata: new Map() });
  }
  const scanwriter = new MessageWriter(parse(LASERSCAN.toString(), { ros2: true }));
  const s = recipe.scan;
  for (let k = 0; k < recipe.frames.length; ++k) {
    const time = recipe.times ? BigInt(recipe.times[k]) : BigInt(k + 1) * 100000000n;
    const nanosec = ((k + 1) % 10) * 100000000;
    const stamp = { sec: Math.floor((k + 1) / 10), nanosec, nsec: nanosec };
    if (recipe.other) {
      const data = otherwriter.writeMessage({ data: `chatter ${k}` });
      await writer.addMessage({ channelId: otherchannel, sequence: k, logTime: time, publishTime: time, data });
    }
    let data;
    if (recipe.json) {
      const n = recipe.frames[k].length;
      data = Buffer.from(JSON.stringify({
        timestamp: { sec: stamp.sec, nsec: stamp.nanosec },
        frame_id: s.frame_id,
        pose: recipe.pose || { position: { x: 0, y: 0, z: 0 }, orientation: { x: 0, y: 0, z: 0, w: 1 } },
        start_angle: s.angle_min,
        end_angle: s.angle_min + (n - 1) * s.angle_increment,
        ranges: recipe.frames[k].map(Number),
        intensities: [],
      }));
    } else {
      data = scanwriter.writeMessage({
        header: { stamp, frame_id: s.frame_id },
        ...s,
        ranges: Float32Array.from(recipe.frames[k]),
        intensities: new Float32Array(0),
      });
    }
    await writer.addMessage({ channelId: scanchannel, sequence: k, logTime: time, publishTime: time, data });
  }
  await writer.end();
  fs.writeFileSync(file, Buffer.concat(parts));
}

(async () => {
  await zstd.isLoaded;
  const [command, file, recipe] = process.argv.slice(2);
  if (command === "read") await read(file);
  else if (command === "channels") await channels(file);
  else if (command === "write") await write(file, recipe);
  else throw new Error("usage: node peer.js read FILE | write OUT RECIPE");
})().catch((e) => {
  process.stderr.write(`peer.js: ${e.stack || e}\n`);
  process.exit(1);
});
