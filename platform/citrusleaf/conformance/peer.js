// A real Aerospike client as a conformance peer: joins the node on
// 127.0.0.1:PORT and runs the steps read as JSON from standard input, then
// prints one JSON result per step on standard output.
//
//   node peer.js PORT < steps.json
//
// A step is {"op": "put" | "get" | "remove", "key": TEXT, "bins": BINS,
// "exists": "create" | "create_or_replace"}; BINS maps bin names to
// {"blob": HEX} or {"str": TEXT}. A result is {"result": CODE} with, for a
// get that succeeded, "gen" and "bins" in the same form.
'use strict';
const Aerospike = require('aerospike');

const exists = {
  create: Aerospike.policy.exists.CREATE,
  create_or_replace: Aerospike.policy.exists.CREATE_OR_REPLACE,
};

function toBins(described) {
  const bins = {};
  for (const [name, value] of Object.entries(described || {}))
    bins[name] = 'blob' in value ? Buffer.from(value.blob, 'hex') : value.str;
  return bins;
}

function describeBins(bins) {
  const described = {};
  for (const [name, value] of Object.entries(bins))
    described[name] = Buffer.isBuffer(value) ? { blob: value.toString('hex') } : { str: value };
  return described;
}

async function run(client, step) {
  const key = new Aerospike.Key('test', 'bench', step.key);
  try {
    if (step.op === 'put') {
      const policy = step.exists ? new Aerospike.WritePolicy({ exists: exists[step.exists] }) : undefined;
      await client.put(key, toBins(step.bins), {}, policy);
      return { result: 0 };
    }
    if (step.op === 'get') {
      const record = await client.get(key);
      return { result: 0, gen: record.gen, bins: describeBins(record.bins) };
    }
    if (step.op === 'remove') {
      await client.remove(key);
      return { result: 0 };
    }
    throw new Error('unknown step ' + step.op);
  } catch (error) {
    if (typeof error.code === 'number' && error.code > 0)
      return { result: error.code };
    throw error;
  }
}

async function main() {
  const port = Number(process.argv[2]);
  const steps = JSON.parse(require('fs').readFileSync(0, 'utf8'));
  const client = await Aerospike.connect({ hosts: [{ addr: '127.0.0.1', port }] });
  try {
    const results = [];
    for (const step of steps)
      results.push(await run(client, step));
    process.stdout.write(JSON.stringify(results) + '\n');
  } finally {
    await client.close();
  }
}

main().catch((error) => {
  process.stderr.write('peer: ' + (error.stack || error) + '\n');
  process.exit(1);
});
