#!/usr/bin/python3
"""The subscriber most teams write: each message inserted as it comes (autocommit), a
persistent session so that the broker keeps what arrives while it is away. A database
error loses that message (it is logged) and the connection is made again.

plain_subscriber.py BROKER_PORT DATABASE_URL
"""
import sys

import paho.mqtt.client as mqtt
import psycopg2

port, url = int(sys.argv[1]), sys.argv[2]
state = {"db": None}


def database():
    if state["db"] is None or state["db"].closed:
        state["db"] = psycopg2.connect(url)
        state["db"].autocommit = True
    return state["db"]


def on_connect(client, userdata, flags, rc):
    client.subscribe("coopkit/+/+/+", qos=1)


def on_message(client, userdata, msg):
    try:
        with database().cursor() as cur:
            cur.execute("INSERT INTO plain(payload) VALUES (%s)", (msg.payload,))
    except psycopg2.Error as e:
        print("lost one message:", e, file=sys.stderr)
        state["db"] = None


client = mqtt.Client(client_id="plain-subscriber", clean_session=False)
client.on_connect = on_connect
client.on_message = on_message
client.connect("127.0.0.1", port)
client.loop_forever()
