#!/usr/bin/env python3
"""Checks a host's retained MQTT messages against the hub's discovery schema, field by field.
Reads lines "topic<TAB>payload" (every retained message of the hosts under test) from standard
input; prints "ok N" (N discovery messages) or one line per fault and exits 1."""
import json
import re
import sys

TOPIC = re.compile(r"^[^/+#]+(/[^/+#]+)*/(alarm_control_panel|camera|binary_sensor|sensor)/"
                   r"(?:[A-Za-z0-9_-]+/)?[A-Za-z0-9_-]+/config$")
COMMON = {
    "name": str, "unique_id": str, "object_id": str, "default_entity_id": str,
    "availability_topic": str, "payload_available": str, "payload_not_available": str,
    "availability_mode": str, "availability_template": str, "device": dict, "qos": int,
    "icon": str, "entity_category": str, "enabled_by_default": bool,
    "json_attributes_topic": str, "json_attributes_template": str, "encoding": str,
}
COMPONENTS = {
    "alarm_control_panel": ({"command_topic", "state_topic"}, {
        "command_topic": str, "state_topic": str, "code": str, "code_arm_required": bool,
        "code_disarm_required": bool, "code_trigger_required": bool, "command_template": str,
        "payload_arm_away": str, "payload_arm_home": str, "payload_arm_night": str,
        "payload_arm_vacation": str, "payload_arm_custom_bypass": str, "payload_disarm": str,
        "payload_trigger": str, "retain": bool, "supported_features": list,
        "value_template": str}),
    "camera": ({"topic"}, {"topic": str, "image_encoding": str}),
    "binary_sensor": ({"state_topic"}, {
        "state_topic": str, "device_class": str, "payload_on": str, "payload_off": str,
        "value_template": str, "expire_after": int, "force_update": bool, "off_delay": int}),
    "sensor": ({"state_topic"}, {
        "state_topic": str, "device_class": str, "state_class": str,
        "unit_of_measurement": str, "value_template": str, "expire_after": int,
        "force_update": bool, "suggested_display_precision": int}),
}
DEVICE = {"identifiers": list, "connections": list, "name": str, "manufacturer": str,
          "model": str, "model_id": str, "sw_version": str, "hw_version": str,
          "serial_number": str, "suggested_area": str, "configuration_url": str,
          "via_device": str}
FEATURES = {"arm_home", "arm_away", "arm_night", "arm_vacation", "arm_custom_bypass", "trigger"}
BINARY_CLASSES = {"motion", "problem", "connectivity", "occupancy", "running", "safety",
                  "tamper", "update"}
STATE_CLASSES = {"measurement", "total", "total_increasing"}


def main():
    retained = {}
    for line in sys.stdin.read().splitlines():
        topic, _, payload = line.partition("\t")
        retained[topic] = payload
    faults = []
    unique_ids = {}
    configs = 0
    for topic, payload in sorted(retained.items()):
        if not topic.endswith("/config"):
            continue
        configs += 1
        where = topic + ": "
        match = TOPIC.match(topic)
        if not match:
            faults.append(where + "not a discovery topic")
            continue
        component = match.group(2)
        try:
            config = json.loads(payload)
        except ValueError as error:
            faults.append(where + "not JSON: %s" % error)
            continue
        required, fields = COMPONENTS[component]
        allowed = dict(COMMON, **fields)
        for key in sorted(required - set(config)):
            faults.append(where + "required key %s missing" % key)
        for key, value in config.items():
            if key not in allowed:
                faults.append(where + "key %s is not in the schema" % key)
            elif not isinstance(value, allowed[key]) or (allowed[key] is int and
                                                         isinstance(value, bool)):
                faults.append(where + "%s must be %s" % (key, allowed[key].__name__))
        if "unique_id" not in config or "device" not in config:
            faults.append(where + "an entity of a device needs unique_id and device")
        else:
            if config["unique_id"] in unique_ids:
                faults.append(where + "unique_id also in " + unique_ids[config["unique_id"]])
            unique_ids[config["unique_id"]] = topic
            device = config["device"]
            for key in device:
                if key not in DEVICE:
                    faults.append(where + "device key %s is not in the schema" % key)
            if not device.get("identifiers"):
                faults.append(where + "device without identifiers")
        if config.get("qos", 0) not in (0, 1, 2):
            faults.append(where + "qos must be 0, 1 or 2")
        # Every topic it reads must hold a retained message; the camera's picture exists once
        # an alarm was sent, so its camera's state is what must be there.
        for key in ("state_topic", "availability_topic"):
            if key in config and config[key] not in retained:
                faults.append(where + "%s %s holds nothing" % (key, config[key]))
        if component == "camera":
            state = re.sub(r"/snapshot$", "/state", config.get("topic", ""))
            if state == config.get("topic") or state not in retained:
                faults.append(where + "topic %s is no camera's snapshot" % config.get("topic"))
        if component == "alarm_control_panel":
            base = config.get("availability_topic", "").rsplit("/", 1)[0]
            if config.get("command_topic") != base + "/set":
                faults.append(where + "command_topic is not the host's set topic")
            if not set(config.get("supported_features", [])) <= FEATURES:
                faults.append(where + "unknown supported_features")
            if "code" in config and config["code"] not in ("REMOTE_CODE", "REMOTE_CODE_TEXT"):
                faults.append(where + "the code itself is in the discovery message")
            if config.get("code_arm_required") and "{{ code }}" not in config.get(
                    "command_template", ""):
                faults.append(where + "a code is required but the command does not carry it")
        if component == "binary_sensor" and config.get("device_class") not in BINARY_CLASSES:
            faults.append(where + "unknown device_class")
        if component == "sensor" and config.get("state_class", "measurement") not in STATE_CLASSES:
            faults.append(where + "unknown state_class")
    if faults:
        print("\n".join(faults))
        return 1
    print("ok %d" % configs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
