// Validates what "kubectl kustomize deploy/kubernetes" renders, offline:
// every object against the Kubernetes API schema of its apiVersion and kind
// (kubernetes-models), then what lumaro's deployment relies on that a schema
// cannot say (probes on the admin routes, the drain's grace, the sandbox,
// selectors that meet). Last it shows that both stages refuse broken
// objects: each case below breaks a copy of the rendered objects and must
// be refused by the stage it names.
//   node validate.js RENDERED.yaml VERSION
// Exit status 0 when everything holds, 1 with one line per fault otherwise.
"use strict";

const fs = require("fs");
const YAML = require("yaml");

// lumaro drains for at most this long after SIGTERM (docs/shutdown.md).
const drainSeconds = 30;
const adminPort = 9464;
const servicePort = 8080;

// The model class of an object, or null for an apiVersion or kind that the
// schemas do not know ("v1" is the core group, "apps/v1" a named one).
function modelOf(object) {
  if (typeof object.apiVersion !== "string" || typeof object.kind !== "string") return null;
  let group;
  try {
    group = require(`kubernetes-models/${object.apiVersion}`);
  } catch {
    return null;
  }
  return Object.prototype.hasOwnProperty.call(group, object.kind) ? group[object.kind] : null;
}

function schemaFaults(object) {
  const name = `${object.kind}/${object.metadata && object.metadata.name}`;
  const Model = modelOf(object);
  if (Model === null) return [`${name}: no schema for ${object.apiVersion} ${object.kind}`];
  try {
    new Model(object).validate();
    return [];
  } catch (e) {
    return [`${name}: ${e.message}`];
  }
}

function find(objects, kind) {
  return objects.find((o) => o.kind === kind);
}

function matches(selector, labels) {
  const want = (selector && selector.matchLabels) || selector || {};
  return Object.keys(want).length > 0 &&
    Object.entries(want).every(([k, v]) => labels && labels[k] === v);
}

function envOf(container) {
  return Object.fromEntries((container.env || []).map((e) => [e.name, e.value]));
}

function portNumber(container, port) {
  if (typeof port === "number") return port;
  const named = (container.ports || []).find((p) => p.name === port);
  return named ? named.containerPort : undefined;
}

// [what must hold, holds?] for the one lumaro container of the Deployment.
function containerFacts(pod, c, version) {
  const sc = c.securityContext || {};
  const podSc = pod.securityContext || {};
  const limits = (c.resources && c.resources.limits) || {};
  const requests = (c.resources && c.resources.requests) || {};
  const probe = (p, path) => p && p.httpGet && p.httpGet.path === path &&
    portNumber(c, p.httpGet.port) === adminPort;
  const env = envOf(c);
  return [
    [`image lumaro:${version}`, c.image === `lumaro:${version}`],
    ["LUMARO_LOG=error", env.LUMARO_LOG === "error"],
    [`LUMARO_ADMIN_LISTEN on every address, port ${adminPort}`,
      env.LUMARO_ADMIN_LISTEN === `:${adminPort}` || env.LUMARO_ADMIN_LISTEN === `0.0.0.0:${adminPort}`],
    [`container port ${servicePort}`, (c.ports || []).some((p) => p.containerPort === servicePort)],
    ["liveness on /healthz at the admin port", probe(c.livenessProbe, "/healthz")],
    ["readiness on /readyz at the admin port", probe(c.readinessProbe, "/readyz")],
    ["a memory limit", limits.memory !== undefined],
    ["a CPU request", requests.cpu !== undefined],
    ["runAsNonRoot with a numeric user other than 0",
      (sc.runAsNonRoot ?? podSc.runAsNonRoot) === true && (sc.runAsUser ?? podSc.runAsUser) > 0],
    ["readOnlyRootFilesystem", sc.readOnlyRootFilesystem === true],
    ["allowPrivilegeEscalation false", sc.allowPrivilegeEscalation === false],
    ["every capability dropped",
      ((sc.capabilities && sc.capabilities.drop) || []).includes("ALL") &&
      !(sc.capabilities.add || []).length],
    ["RuntimeDefault seccomp",
      ((sc.seccompProfile || podSc.seccompProfile) || {}).type === "RuntimeDefault"],
  ];
}

function policyFaults(objects, version) {
  const faults = [];
  for (const kind of ["Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler"]) {
    if (!find(objects, kind)) faults.push(`no ${kind}`);
  }
  const deployment = find(objects, "Deployment");
  if (!deployment) return faults;
  const template = (deployment.spec && deployment.spec.template) || {};
  const labels = (template.metadata && template.metadata.labels) || {};
  const pod = template.spec || {};
  const containers = pod.containers || [];
  if (containers.length !== 1) return faults.concat(`Deployment: ${containers.length} containers, want 1`);
  for (const [fact, holds] of containerFacts(pod, containers[0], version)) {
    if (!holds) faults.push(`Deployment: not ${fact}`);
  }
  const preStop = ((containers[0].lifecycle || {}).preStop || {}).sleep || {};
  const grace = pod.terminationGracePeriodSeconds;
  if (!(grace > drainSeconds + (preStop.seconds || 0))) {
    faults.push(`Deployment: terminationGracePeriodSeconds ${grace} is not above the ` +
      `${drainSeconds} s drain and the preStop pause`);
  }
  if (!matches(deployment.spec.selector, labels)) faults.push("Deployment: selector misses its pods");
  const service = find(objects, "Service");
  if (service) {
    if (!matches(service.spec.selector, labels)) faults.push("Service: selector misses the pods");
    for (const p of service.spec.ports || []) {
      if (portNumber(containers[0], p.targetPort ?? p.port) === undefined) {
        faults.push(`Service: port ${p.name} targets ${p.targetPort}, which no container port is`);
      }
    }
    if (!(service.spec.ports || []).some((p) => p.name === "metrics")) {
      faults.push("Service: no port named metrics");
    }
  }
  const budget = find(objects, "PodDisruptionBudget");
  if (budget && !matches(budget.spec.selector, labels)) {
    faults.push("PodDisruptionBudget: selector misses the pods");
  }
  const scaler = find(objects, "HorizontalPodAutoscaler");
  if (scaler) {
    const target = scaler.spec.scaleTargetRef || {};
    if (target.kind !== "Deployment" || target.name !== deployment.metadata.name) {
      faults.push("HorizontalPodAutoscaler: does not scale the Deployment");
    }
    if (!(scaler.spec.metrics || []).some((m) => m.resource && m.resource.name === "cpu")) {
      faults.push("HorizontalPodAutoscaler: not on CPU");
    }
  }
  return faults;
}

function container(objects) {
  return find(objects, "Deployment").spec.template.spec.containers[0];
}

// Broken copies of the rendered objects: [what, stage that must refuse it,
// how to break it].
const brokenCases = [
  ["a container without a name", "schema", (o) => { delete container(o).name; }],
  ["replicas as a string", "schema", (o) => { find(o, "Deployment").spec.replicas = "three"; }],
  ["a container port as a string", "schema", (o) => { container(o).ports[0].containerPort = "8080"; }],
  ["a probe without its port", "schema", (o) => { delete container(o).readinessProbe.httpGet.port; }],
  ["a Service port as an object", "schema",
    (o) => { find(o, "Service").spec.ports[0].port = { number: 8080 }; }],
  ["an HPA without maxReplicas", "schema",
    (o) => { delete find(o, "HorizontalPodAutoscaler").spec.maxReplicas; }],
  ["a kind that does not exist", "schema", (o) => { find(o, "Service").kind = "Servic"; }],
  ["a container without an image", "policy", (o) => { delete container(o).image; }],
  ["readiness misspelt", "policy", (o) => {
    const c = container(o);
    c.readinesProbe = c.readinessProbe;
    delete c.readinessProbe;
  }],
  ["a writable root file system", "policy",
    (o) => { container(o).securityContext.readOnlyRootFilesystem = false; }],
  ["the default grace period", "policy",
    (o) => { find(o, "Deployment").spec.template.spec.terminationGracePeriodSeconds = 30; }],
  ["a Service that selects nothing", "policy",
    (o) => { find(o, "Service").spec.selector = { app: "other" }; }],
];

function allFaults(objects, version) {
  return {
    schema: objects.flatMap(schemaFaults),
    policy: policyFaults(objects, version),
  };
}

function main() {
  const [file, version] = process.argv.slice(2);
  if (!file || !version) {
    console.error("usage: node validate.js RENDERED.yaml VERSION");
    return 1;
  }
  const documents = YAML.parseAllDocuments(fs.readFileSync(file, "utf8"));
  const parseFaults = documents.flatMap((d) => d.errors.map((e) => e.message));
  if (parseFaults.length > 0) {
    parseFaults.forEach((f) => console.error(`check-kubernetes: YAML: ${f}`));
    return 1;
  }
  const objects = documents.map((d) => d.toJS()).filter((o) => o !== null);
  const found = allFaults(objects, version);
  const faults = found.schema.concat(found.policy);
  for (const o of objects) {
    console.log(`${o.apiVersion} ${o.kind} ${o.metadata.name}: ` +
      (schemaFaults(o).length ? "INVALID" : "valid"));
  }
  for (const [what, stage, breakIt] of brokenCases) {
    const copy = structuredClone(objects);
    breakIt(copy);
    const refused = allFaults(copy, version)[stage];
    if (refused.length === 0) {
      faults.push(`broken manifest accepted by the ${stage} check: ${what}`);
    } else {
      console.log(`refused (${stage}): ${what}: ${refused[0].slice(0, 100)}`);
    }
  }
  faults.forEach((f) => console.error(`check-kubernetes: ${f}`));
  return faults.length ? 1 : 0;
}

process.exitCode = main();
