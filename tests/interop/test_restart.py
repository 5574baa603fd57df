"""Our stack keeps working across a restart of the shared instance."""


def test_survives_rnsd_restart_and_hears_announces_again(rnsd, probe):
    listener = probe.start("listen", "--aspect", "nomadnetwork.node", "--seconds", 120, reconnect_max=2)
    listener.wait_for(lambda l: l.get("event") == "attached", 20, "attach")

    first, ready1 = rnsd.serve_peer(node_name="Before Restart")
    listener.wait_for(lambda l: l.get("event") == "announce" and l["destination"] == ready1["node"]["destination"]
                      and l["app_data"] == ready1["node"]["app_data"], 30, "announce before restart")
    first.send("quit")
    first.finish()

    rnsd.stop()
    listener.wait_for(lambda l: l.get("event") == "detached", 20, "detach")
    rnsd.start()
    listener.wait_for(lambda l: len(listener.events("attached")) >= 2, 30, "re-attach")

    second, ready2 = rnsd.serve_peer(node_name="After Restart")
    try:
        listener.wait_for(lambda l: l.get("event") == "announce" and l["destination"] == ready2["node"]["destination"]
                          and l["app_data"] == ready2["node"]["app_data"], 30, "announce after restart")
    finally:
        second.send("quit")
        second.finish()
        assert listener.finish() == 0


def test_starts_without_shared_instance_and_attaches_when_it_appears(probe_binary, tmp_path):
    from conftest import Probe, Rnsd

    instance = Rnsd(tmp_path)  # configured, not started
    probe = Probe(probe_binary, instance.config_dir, tmp_path)
    listener = probe.start("listen", "--aspect", "nomadnetwork.node", "--seconds", 90, reconnect_max=2)
    try:
        import time
        time.sleep(3)
        assert listener.proc.poll() is None, "the probe keeps running with no shared instance"
        assert not listener.events("attached")
        instance.start()
        listener.wait_for(lambda l: l.get("event") == "attached", 20, "attach once rnsd is up")
        peer, ready = instance.serve_peer(node_name="Late Instance")
        listener.wait_for(lambda l: l.get("event") == "announce" and l["destination"] == ready["node"]["destination"]
                          and l["app_data"] == ready["node"]["app_data"], 30, "announce")
        peer.send("quit")
        peer.finish()
    finally:
        assert listener.finish() == 0
        instance.stop()
